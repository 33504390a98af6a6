// The built server on the default simulated desktop, driven from outside: its socket for
// observe and run_actions, the desktop's control socket for what the person sees and does. A
// fixture starts both with the person in a chosen application, and every test ends with the
// person's pointer, front application and key window as they were and nothing held. Needs
// MORVI_MACOS_BINARY.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "macos/ax/windows.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/server_binary.h"
#include "support/sim_tree.h"
#include "temp_dir.h"

namespace test {

using testing_support::find;

// Steps of a batch; points are window-local for a window batch.
inline nlohmann::json at(double x, double y) { return {{"x", x}, {"y", y}}; }
inline nlohmann::json click(double x, double y) { return {{"type", "click"}, {"x", x}, {"y", y}}; }
inline nlohmann::json move(double x, double y) { return {{"type", "move"}, {"x", x}, {"y", y}}; }
inline nlohmann::json type(const std::string& text) { return {{"type", "type"}, {"text", text}}; }
inline nlohmann::json paste(const std::string& text) { return {{"type", "paste"}, {"text", text}}; }
inline nlohmann::json wait(std::uint64_t ms) { return {{"type", "wait"}, {"ms", ms}}; }
inline nlohmann::json set_value(std::uint64_t node, nlohmann::json value) {
  return {{"type", "set_value"}, {"node", node}, {"value", std::move(value)}};
}
inline const nlohmann::json MOUSE_DOWN{{"type", "mouse_down"}};
inline const nlohmann::json MOUSE_UP{{"type", "mouse_up"}};
inline const nlohmann::json TREE{{"tree", "full"}};
inline const nlohmann::json NOTHING{{"tree", "none"}};

// A window of the desktop as the fixture first saw it.
struct Window {
  nlohmann::json target;  // as a request names it
  std::int32_t pid = 0;
  std::uint32_t id = 0;
  double x = 0, y = 0;
};

class DesktopSocket : public ::testing::Test {
 protected:
  // `front`: the bundle id the person switches to before every test.
  explicit DesktopSocket(std::string front) : front_(std::move(front)) {}

  static void SetUpTestSuite() {
    // The server runs the same built-in desktop: its process start times are read here alike.
    platform::world::install(platform::scene::default_world());
  }
  static void TearDownTestSuite() { platform::world::reset(); }

  void SetUp() override {
    socket_ = (dir_.path() / "morvi.sock").string();
    server_ = std::make_unique<ServerBinary>(socket_, control_path());
    ASSERT_TRUE(serving(socket_));
    control_ = std::make_unique<Control>(control_path());
    ASSERT_TRUE(control_->connected());
    person({{{"activate", front_}}});
    before_ = world();
    ASSERT_EQ(before_["front"]["bundle_id"], front_);
  }
  void TearDown() override {
    if (control_) expect_as_before();
  }

  std::string control_path() const { return (dir_.path() / "control.sock").string(); }
  nlohmann::json world() { return control_->ok({{"op", "world"}}); }
  void person(const nlohmann::json& steps) { control_->ok({{"op", "person"}, {"do", steps}}); }

  // The person's pointer, front application and key window as the test began, nothing held.
  void expect_as_before() {
    const auto after = world();
    EXPECT_EQ(after["pointer"], before_["pointer"]);
    EXPECT_EQ(after["front"], before_["front"]);
    EXPECT_EQ(after["key_window"], before_["key_window"]);
    EXPECT_EQ(after["held"], (nlohmann::json{{"buttons", nlohmann::json::array()}, {"keys", nlohmann::json::array()}}));
  }

  Window window(const std::string& title) {
    for (const auto& w : before_["windows"]) {
      if (w["title"] != title) continue;
      Window out;
      out.pid = w["pid"];
      out.id = w["window"];
      out.x = w["bounds"][0];
      out.y = w["bounds"][1];
      out.target = {{"pid", out.pid},
                    {"processStartedAtMs", macos::windows::process_started_at_ms(out.pid).value_or(0)},
                    {"windowId", out.id},
                    {"bounds", {{"x", w["bounds"][0]}, {"y", w["bounds"][1]}, {"width", w["bounds"][2]},
                                {"height", w["bounds"][3]}}}};
      return out;
    }
    ADD_FAILURE() << "no window " << title;
    return {};
  }

  // The centre of the first element of that role (and title) in the window, window-local.
  std::pair<double, double> centre(const Window& w, const std::string& role,
                                   const std::optional<std::string>& title = std::nullopt) {
    const auto found = find(tree(w), role, title);
    EXPECT_FALSE(found.is_null()) << role;
    if (found.is_null()) return {0, 0};
    const auto& f = found["frame"];
    return {std::round(f[0].get<double>() + f[2].get<double>() / 2 - w.x),
            std::round(f[1].get<double>() + f[3].get<double>() / 2 - w.y)};
  }
  nlohmann::json tree(const Window& w) { return control_->ok({{"op", "tree"}, {"window", w.id}}); }
  std::string text_of(const Window& w) { return find(tree(w), "AXTextArea").value("value", ""); }

  std::uint64_t next_event() {
    return control_->ok({{"op", "events"}, {"since", 0}})["next"].get<std::uint64_t>();
  }
  nlohmann::json events_since(std::uint64_t since) {
    return control_->ok({{"op", "events"}, {"since", since}})["events"];
  }

  // An observation of the target; the whole result.
  nlohmann::json observation(const nlohmann::json& target, nlohmann::json options = TREE) {
    options["target"] = target;
    auto a = ask(socket_, "observe", options);
    EXPECT_TRUE(a.contains("result")) << a.dump();
    return a.value("result", nlohmann::json::object());
  }
  std::uint64_t observe(const nlohmann::json& target, nlohmann::json options = TREE) {
    return observation(target, std::move(options)).value("epoch", 0ull);
  }

  Answer batch(const nlohmann::json& target, std::uint64_t epoch, nlohmann::json actions,
               const nlohmann::json& options = TREE, nlohmann::json extra = nlohmann::json::object()) {
    extra["target"] = target;
    extra["epoch"] = epoch;
    extra["actions"] = std::move(actions);
    extra["observe"] = options;
    return ask_full(socket_, "run_actions", extra);
  }

  morvi_testing::TempDir dir_{"morvi-desktop-socket"};
  std::string front_;
  std::string socket_;
  std::unique_ptr<ServerBinary> server_;
  std::unique_ptr<Control> control_;
  nlohmann::json before_;
};

}  // namespace test
