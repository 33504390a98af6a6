#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/run_actions_params.h"
#include "ipc/hex.h"
#include "ipc/method_params.h"
#include "macos/apps/icon.h"
#include "macos/apps/launch.h"
#include "macos/apps/quit.h"
#include "params/params.h"

namespace {

using nlohmann::json;

TEST(Hex, ReadsSixDigitsAfterTheNumberSign) {
  auto rgb = ipc::hex("#00FF7f");
  ASSERT_TRUE(rgb);
  EXPECT_EQ((*rgb)[0], 0.0);
  EXPECT_EQ((*rgb)[1], 1.0);
  EXPECT_EQ((*rgb)[2], 127.0 / 255.0);
}

TEST(Hex, RefusesEverythingElseWithTheWholeText) {
  for (const char* text : {"#00FF7", "00FF7f0", "#00FF7f0", "#00GG7f", "", "#", "#00 F7f", "#+0FF7f"}) {
    auto rgb = ipc::hex(text);
    ASSERT_FALSE(rgb) << text;
    EXPECT_EQ(rgb.error().code, error::Code::BadParams);
    EXPECT_EQ(rgb.error().context, std::string("Invalid color: ") + text);
  }
}

struct Case {
  json params;
  std::string refusal;  // empty: read
};

TEST(PresenceStyleParams, ReadsAndRefusesAsDescribed) {
  const Case cases[] = {
      {json::object(), ""},
      {json{{"accent", nullptr}}, ""},
      {json::parse(R"([null])"), ""},
      {json{{"accent", {{"fill", "#000000"}, {"ink", "#ffffff"}}}}, ""},
      {json::parse(R"([["#000000", "#ffffff"]])"), ""},
      {json{{"accent", {{"fill", "#000000"}}}}, "missing field `ink`"},
      {json{{"accent", {{"fill", "#000000"}, {"ink", "#ffffff"}, {"color", 1}}}},
       "unknown field `color`, expected `fill` or `ink`"},
      {json{{"colour", 1}}, "unknown field `colour`, expected `accent`"},
      {json::array(), "invalid length 0, expected struct PresenceStyleParams with 1 element"},
      {json::parse(R"([["#000000"]])"), "invalid length 1, expected struct AccentParams with 2 elements"},
      {json(nullptr), "invalid type: unit value, expected struct PresenceStyleParams"},
      {json{{"accent", {{"fill", nullptr}, {"ink", "#ffffff"}}}}, "invalid type: unit value, expected a string"},
      {json{{"accent", 5}}, "invalid type: integer `5`, expected struct AccentParams"},
  };
  for (const auto& c : cases) {
    auto read = ipc::read_presence_style(c.params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read) << c.params.dump() << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.params.dump();
      EXPECT_EQ(read.error(), c.refusal) << c.params.dump();
    }
  }
  auto read = ipc::read_presence_style(json{{"accent", {{"fill", "#010203"}, {"ink", "#ffffff"}}}});
  ASSERT_TRUE(read && read->accent);
  EXPECT_EQ(read->accent->fill, "#010203");
  EXPECT_EQ(read->accent->ink, "#ffffff");
}

TEST(EndParams, ReadsAndRefusesAsDescribed) {
  const Case cases[] = {
      {json::object(), ""},
      {json::array(), ""},
      {json::parse(R"([["a"]])"), ""},
      {json::parse(R"([null, true])"), ""},
      {json{{"sessions", nullptr}}, ""},
      {json{{"sessions", json::array()}, {"everyone", true}}, ""},
      {json{{"everyone", nullptr}}, "invalid type: unit value, expected a boolean"},
      {json::parse(R"([[null]])"), "invalid type: unit value, expected a string"},
      {json{{"who", 1}}, "unknown field `who`, expected `sessions` or `everyone`"},
      {json{{"sessions", {1}}}, "invalid type: integer `1`, expected a string"},
      {json("x"), "invalid type: string \"x\", expected struct EndParams"},
  };
  for (const auto& c : cases) {
    auto read = ipc::read_end(c.params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(read) << c.params.dump() << ": " << (read ? "" : read.error());
    } else {
      ASSERT_FALSE(read) << c.params.dump();
      EXPECT_EQ(read.error(), c.refusal) << c.params.dump();
    }
  }
  auto none = ipc::read_end(json::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->sessions);
  EXPECT_FALSE(none->everyone);
  auto named = ipc::read_end(json{{"sessions", {"a", "b"}}, {"everyone", true}});
  ASSERT_TRUE(named && named->sessions);
  EXPECT_EQ(*named->sessions, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(named->everyone);
}

TEST(ApplicationParams, IconQuitAndLaunchReaders) {
  EXPECT_EQ(macos::icon::read_params(json::object()).error(), "missing field `bundleIdentifier`");
  auto icon = macos::icon::read_params(json{{"bundleIdentifier", "com.example.notes"}});
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->validate());
  for (std::string bad : {std::string(), std::string("/Applications/Notes.app"), std::string(256, 'a')}) {
    auto refused = macos::icon::IconParams{bad}.validate();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().context, "bundleIdentifier must be 1 to 255 bytes and not a path");
  }
  EXPECT_TRUE(macos::icon::IconParams{std::string(255, 'a')}.validate());

  EXPECT_EQ(macos::quit::read_params(json{{"pid", 1.5}}).error(), "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(macos::quit::read_params(json{{"pid", 1}, {"force", true}}).error(),
            "unknown field `force`, expected `pid`");
  EXPECT_EQ(macos::quit::read_params(json{{"pid", -4}})->pid, -4);

  EXPECT_EQ(macos::launch::read_params(json::object()).error(), "missing field `bundleIdentifier`");
  auto launch = macos::launch::read_params(json{{"bundleIdentifier", "Notes"}});
  ASSERT_TRUE(launch);
  EXPECT_FALSE(launch->wait_for_window);
  EXPECT_TRUE(macos::launch::read_params(json::parse(R"(["Notes", true])"))->wait_for_window);
}

// These readers word null as "unit value", the actions' reader keeps "null", and neither wording
// leaks into the other after a read.
TEST(ApplicationParams, NullIsAUnitValueButRunActionsKeepsNull) {
  EXPECT_EQ(macos::icon::read_params(json{{"bundleIdentifier", nullptr}}).error(),
            "invalid type: unit value, expected a string");
  EXPECT_EQ(macos::quit::read_params(json{{"pid", nullptr}}).error(), "invalid type: unit value, expected i32");
  EXPECT_EQ(macos::launch::read_params(json{{"bundleIdentifier", "Notes"}, {"waitForWindow", nullptr}}).error(),
            "invalid type: unit value, expected a boolean");
  EXPECT_EQ(params::describe(json(nullptr)), "null");
  auto actions = actions::RunActionsParams::read(json{{"target", {{"kind", "screen"}}},
                                                      {"epoch", nullptr},
                                                      {"actions", json::array()},
                                                      {"observe", json::object()}});
  ASSERT_FALSE(actions);
  EXPECT_EQ(actions.error(), "invalid type: null, expected u64");
}

}  // namespace
