// Picking pop-up options and pasting over the built server's socket on the default simulated
// desktop, with the person in Finder so that TextEdit, Notes and Firefox are all in the background:
// TextEdit's Font pop-up through its menu by accessibility alone, Firefox's "Default font" by
// type-selection on Firefox's own process route, and a paste into Notes that gives the person's
// clipboard back. What reached which process is read from the control socket's event log, what the
// applications did from their trees; every batch leaves the person's pointer, front application
// and key window as they were and nothing held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/desktop_socket.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::Window;

constexpr int MENU_LAYER = 101;
constexpr int KEY_DOWN = 10;
constexpr std::uint64_t COMMAND = 0x100000;
constexpr int KEY_V = 9;

class OptionsSocket : public test::DesktopSocket {
 protected:
  OptionsSocket() : DesktopSocket("com.apple.finder") {}

  // The id of the first observed node with that label, from a fresh observation of the window.
  std::uint64_t node(const Window& w, const std::string& label) {
    const auto observed = observation(w.target);
    epoch_ = observed.value("epoch", 0ull);
    const auto nodes = observed["tree"]["nodes"];
    for (const auto& n : nodes)
      if (n["label"] == label) return n["id"].get<std::uint64_t>();
    ADD_FAILURE() << "no node " << label;
    return 0;
  }

  // One batch on the window from the latest epoch, a tree asked; its result or error, whichever
  // came, with the epoch it names kept for the next batch.
  json run(const Window& w, json actions) {
    auto a = batch(w.target, epoch_, std::move(actions));
    const auto reply = a.header;
    const json outcome = reply.contains("result") ? reply["result"] : reply.value("error", json());
    EXPECT_TRUE(outcome.is_object()) << reply.dump();
    if (outcome.is_object() && outcome.contains("epoch")) epoch_ = outcome["epoch"].get<std::uint64_t>();
    return reply;
  }

  // The value a pop-up button of the window shows, as the application holds it.
  std::string shown(const Window& w, const std::string& title) {
    const auto found = test::find(tree(w), "AXPopUpButton", title);
    EXPECT_FALSE(found.is_null()) << title;
    return found.value("value", "");
  }

  // Windows of the pid at the pop-up menu layer now.
  std::size_t menus_of(std::int32_t pid) {
    const auto now = world();
    std::size_t n = 0;
    for (const auto& w : now["windows"])
      if (w["pid"] == pid && w["layer"] == MENU_LAYER) ++n;
    return n;
  }

  // What reached applications since `since`, one "<route>:<pid>:<action or event type>" each.
  std::vector<std::string> sent(std::uint64_t since) {
    std::vector<std::string> out;
    const auto log = events_since(since);
    for (const auto& e : log) {
      const auto what = e.contains("action") ? e["action"].get<std::string>() : std::to_string(e.value("type", 0));
      out.push_back(fmt::format("{}:{}:{}", e["route"].get<std::string>(), e.value("pid", 0), what));
    }
    return out;
  }

  std::uint64_t epoch_ = 0;
};

// The observed node of that id in an outcome's closing observation.
json observed_node(const json& outcome, std::uint64_t id) {
  const auto nodes = outcome["observation"]["tree"]["nodes"];
  for (const auto& n : nodes)
    if (n["id"] == id) return n;
  return nullptr;
}

TEST_F(OptionsSocket, TextEditsFontPopUpIsPickedThroughAccessibilityAlone) {
  const auto edit = window("Untitled");
  const auto font = node(edit, "Font");
  const auto press = fmt::format("ax:{}:AXPress", edit.pid);
  struct Case {
    const char* value;
    json error;  // null: the step ran
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"Menlo", nullptr, {press, press}},
      {"Menlo", nullptr, {}},
      {"menlo",
       {{"code", "unsupported"},
        {"context",
         "The pop-up button has no option titled \"menlo\"; it lists \"Helvetica\", \"Menlo\", \"Times\"; the menu was "
         "closed, and the pop-up button shows \"Menlo\""},
        {"index", 0},
        {"executed", 0},
        {"delivered", "none"}},
       {press, fmt::format("ax:{}:AXCancel", edit.pid)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + std::string(c.sent.empty() ? " once more" : ""));
    const auto since = next_event();
    const auto reply = run(edit, json::array({test::set_value(font, c.value)}));
    if (c.error.is_null()) {
      ASSERT_TRUE(reply.contains("result")) << reply.dump();
      const auto& r = reply["result"];
      EXPECT_EQ(r["executed"], 1);
      EXPECT_EQ(r["error"], nullptr);
      EXPECT_EQ(observed_node(r, font).value("value", json()), "Menlo") << r["observation"].dump();
    } else {
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      for (const auto& [key, value] : c.error.items()) EXPECT_EQ(reply["error"][key], value) << key;
    }
    EXPECT_EQ(sent(since), c.sent);
    EXPECT_EQ(shown(edit, "Font"), "Menlo");
    EXPECT_EQ(menus_of(edit.pid), 0u);
    expect_as_before();
  }
}

TEST_F(OptionsSocket, FirefoxInTheBackgroundTypeSelectsWithKeysToItsOwnProcess) {
  const auto firefox = window("Settings");
  const auto font = node(firefox, "Default font");
  {
    SCOPED_TRACE("Courier");
    const auto since = next_event();
    const auto reply = run(firefox, json::array({test::set_value(font, "Courier")}));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["result"]["executed"], 1);
    EXPECT_EQ(reply["result"]["error"], nullptr);
    EXPECT_EQ(shown(firefox, "Default font"), "Courier");
    int keys = 0;
    const auto log = events_since(since);
    for (const auto& e : log) {
      if (e["route"] == "ax") continue;
      EXPECT_EQ(e["route"], "pid") << e.dump();
      EXPECT_EQ(e["pid"], firefox.pid) << e.dump();
      if (e.value("type", 0) == KEY_DOWN) ++keys;
    }
    EXPECT_GT(keys, 0);
    EXPECT_EQ(menus_of(firefox.pid), 0u);
    expect_as_before();
  }
  {
    SCOPED_TRACE("Zapfino");
    const auto reply = run(firefox, json::array({test::set_value(font, "Zapfino")}));
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], "unsupported");
    EXPECT_EQ(reply["error"]["context"],
              "Firefox posted no selection change within 250 ms of typing \"Zapfino\", so no enabled option starts with "
              "it, and nothing was changed");
    EXPECT_EQ(reply["error"]["executed"], 0);
    EXPECT_EQ(shown(firefox, "Default font"), "Courier");
    EXPECT_EQ(menus_of(firefox.pid), 0u);
    expect_as_before();
  }
}

TEST_F(OptionsSocket, APasteIntoNotesGivesThePersonsClipboardBack) {
  const std::string copied = "what the person copied";
  const std::string pasted = "pasted by the agent";
  const auto count = control_->ok({{"op", "clipboard"}, {"text", copied}})["change_count"].get<std::int64_t>();
  const auto notes = window("Notes");
  const auto [x, y] = centre(notes, "AXTextArea");
  epoch_ = observe(notes.target);
  const auto since = next_event();
  const auto reply = run(notes, json::array({test::click(x, y), test::paste(pasted)}));
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["executed"], 2);
  EXPECT_EQ(reply["result"]["error"], nullptr);
  EXPECT_NE(text_of(notes).find(pasted), std::string::npos) << text_of(notes);

  std::vector<json> key_downs;
  const auto log = events_since(since);
  for (const auto& e : log) {
    EXPECT_EQ(e.value("text", "").find(pasted), std::string::npos) << e.dump();
    if (e["route"] == "ax") continue;
    EXPECT_EQ(e["route"], "pid") << e.dump();
    EXPECT_EQ(e["pid"], notes.pid) << e.dump();
    if (e.value("type", 0) == KEY_DOWN) key_downs.push_back(e);
  }
  ASSERT_EQ(key_downs.size(), 1u) << log.dump();
  EXPECT_EQ(key_downs[0]["key_code"], KEY_V);
  EXPECT_NE(key_downs[0].value("flags", std::uint64_t{0}) & COMMAND, 0u) << key_downs[0].dump();

  const auto clipboard = world()["clipboard"];
  EXPECT_EQ(clipboard["text"], copied);
  EXPECT_GT(clipboard["change_count"].get<std::int64_t>(), count);
  // Nothing of the paste is still at work on the pasteboard once the reply came.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world()["clipboard"], clipboard);
  expect_as_before();
}

}  // namespace
