// The control socket: its operations on the default desktop, and the protocol over a real socket.
#include "platform/sim_control.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../sim/ax/state.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/world.h"
#include "temp_dir.h"
#include "support/world_lookup.h"

namespace platform::sim::control {
namespace {

using platform::testing::pid_of;
using platform::testing::window_titled;

namespace fs = std::filesystem;
using nlohmann::json;

json ask(const json& request) { return json::parse(answer(request.dump())); }

json ok(const json& request) {
  auto reply = ask(request);
  EXPECT_TRUE(reply.contains("ok")) << request.dump() << " -> " << reply.dump();
  return reply.value("ok", json());
}

class Ops : public ::testing::Test {
 protected:
  void SetUp() override { world::reset(); }
  void TearDown() override { world::reset(); }

};

TEST_F(Ops, WorldShowsTheDefaultDesktop) {
  const auto w = ok({{"op", "world"}});
  const pid_t textedit = pid_of("com.apple.TextEdit");
  EXPECT_EQ(w["front"], (json{{"pid", textedit}, {"bundle_id", "com.apple.TextEdit"}}));
  EXPECT_EQ(w["key_window"], (json{{"pid", textedit}, {"window", window_titled("Untitled")}}));
  EXPECT_EQ(w["pointer"], json::array({720.0, 450.0}));
  EXPECT_EQ(w["held"], json::parse(R"({"buttons": [], "keys": []})"));
  EXPECT_EQ(w["clipboard"], json::parse(R"({"change_count": 0, "text": null})"));
  EXPECT_EQ(w["session"], json::parse(R"({"locked": false, "on_console": true})"));

  // Front to back, every window, the hidden one and the desktop's included.
  const auto expected = world::snapshot();
  ASSERT_EQ(w["windows"].size(), expected.windows.size());
  for (std::size_t i = 0; i < expected.windows.size(); ++i) EXPECT_EQ(w["windows"][i]["window"], expected.windows[i].number);
  const auto& menubar = w["windows"][0];
  EXPECT_EQ(menubar["title"], "Menubar");
  EXPECT_EQ(menubar["bundle_id"], nullptr);  // the window server has none
  EXPECT_EQ(menubar["layer"], world::level::MAIN_MENU);
  for (auto& win : w["windows"]) {
    if (win["title"] != "Reading List") continue;
    EXPECT_EQ(win["on_screen"], false);
    EXPECT_EQ(win["bounds"], json::array({120.0, 90.0, 900.0, 640.0}));
    EXPECT_EQ(win["pid"], pid_of("com.apple.Safari"));
    EXPECT_EQ(win["minimized"], false);
  }
}

TEST_F(Ops, KeyWindowFollowsTheFrontApplication) {
  const auto notes = pid_of("com.apple.Notes");
  const auto window = window_titled("Notes");
  world::change([&](world::World& w) { world::activate(w, notes); });
  EXPECT_EQ(ok({{"op", "world"}})["key_window"]["window"], window);
  // A front application without a window on screen has no key window.
  world::change([&](world::World& w) { world::close_window(w, window); });
  EXPECT_EQ(ok({{"op", "world"}})["key_window"], nullptr);
}

TEST_F(Ops, SessionAndClipboardChangeTheWorld) {
  EXPECT_EQ(ok({{"op", "session"}, {"locked", true}}), json::object());
  EXPECT_TRUE(world::snapshot().session.locked);
  EXPECT_EQ(ok({{"op", "world"}})["session"]["locked"], true);
  ok({{"op", "session"}, {"locked", false}});
  EXPECT_FALSE(world::snapshot().session.locked);

  EXPECT_EQ(ok({{"op", "clipboard"}, {"text", "first"}}), (json{{"change_count", 1}}));
  // The same text copied again is still a change.
  EXPECT_EQ(ok({{"op", "clipboard"}, {"text", "first"}}), (json{{"change_count", 2}}));
  EXPECT_EQ(ok({{"op", "clipboard"}, {"text", "zweite Zeile\n✓"}}), (json{{"change_count", 3}}));
  EXPECT_EQ(ok({{"op", "world"}})["clipboard"], (json{{"change_count", 3}, {"text", "zweite Zeile\n✓"}}));
}

TEST_F(Ops, WindowMovesAndCloses) {
  const auto notes = window_titled("Notes");
  EXPECT_EQ(ok({{"op", "window"}, {"window", notes}, {"bounds", {10, 40.5, 500, 400}}}), json::object());
  EXPECT_EQ(world::read([&](const world::World& w) { return world::find_window(w, notes)->bounds; }),
            (Rect{10, 40.5, 500, 400}));
  ok({{"op", "window"}, {"window", notes}, {"close", true}});
  EXPECT_FALSE(world::read([&](const world::World& w) { return world::find_window(w, notes) != nullptr; }));
  // Closed is gone: a second close names the window as unknown.
  EXPECT_EQ(ask({{"op", "window"}, {"window", notes}, {"close", true}}),
            (json{{"error", "There is no window " + std::to_string(notes) + "."}}));
}

TEST_F(Ops, TreesOfWindowsAndApplications) {
  const auto untitled = window_titled("Untitled");
  const auto window = ok({{"op", "tree"}, {"window", untitled}});
  EXPECT_EQ(window["role"], "AXWindow");
  EXPECT_EQ(window["title"], "Untitled");
  EXPECT_EQ(window["frame"], json::array({160.0, 120.0, 640.0, 480.0}));
  EXPECT_FALSE(window["children"].empty());

  // The application element, by pid or by bundle identifier alike, menu bar first.
  const auto by_id = ok({{"op", "tree"}, {"bundle_id", "com.apple.TextEdit"}});
  EXPECT_EQ(by_id, ok({{"op", "tree"}, {"pid", pid_of("com.apple.TextEdit")}}));
  ASSERT_FALSE(by_id["children"].empty());
  EXPECT_EQ(by_id["children"][0]["role"], "AXMenuBar");

  // A hung application's tree is still read at once.
  ok({{"op", "app"}, {"bundle_id", "com.apple.TextEdit"}, {"accessibility", "hung"}});
  EXPECT_EQ(ok({{"op", "tree"}, {"window", untitled}}), window);
}

TEST_F(Ops, AppSetsHowAccessibilityAnswers) {
  using Kind = sim::ax::Behaviour::Kind;
  const auto safari = pid_of("com.apple.Safari");
  ok({{"op", "app"}, {"pid", safari}, {"accessibility", "slow"}, {"ms", 200}});
  EXPECT_EQ(sim::ax::behaviour(safari), (sim::ax::Behaviour{Kind::Slow, std::chrono::milliseconds(200)}));
  ok({{"op", "app"}, {"bundle_id", "com.apple.Safari"}, {"accessibility", "hung"}});
  EXPECT_EQ(sim::ax::behaviour(safari)->kind, Kind::Hung);
  ok({{"op", "app"}, {"pid", safari}, {"accessibility", "normal"}});
  EXPECT_EQ(sim::ax::behaviour(safari), sim::ax::Behaviour{});

  // How it treats its key window; what a request leaves out stays as it was.
  const auto knobs = [&] { return world::read([&](const world::World& w) { return ax_tree::app_of(w, safari)->knobs; }); };
  const auto start = window_titled("Start Page");
  ok({{"op", "app"}, {"pid", safari}, {"modal_window", start}, {"posts_deactivation", false}});
  ok({{"op", "app"}, {"pid", safari}, {"reports_key_window", false}, {"takes_selected_text", false}});
  EXPECT_EQ(knobs().modal_window, start);
  EXPECT_FALSE(knobs().posts_deactivation);
  EXPECT_FALSE(knobs().reports_key_window);
  EXPECT_FALSE(knobs().takes_selected_text);
  ok({{"op", "app"}, {"pid", safari}, {"modal_window", nullptr}, {"reports_key_window", true}});
  EXPECT_EQ(knobs().modal_window, 0u);
  EXPECT_TRUE(knobs().reports_key_window);
  EXPECT_FALSE(knobs().posts_deactivation);
}

TEST_F(Ops, AppSetsWhatQuitAndSigtermDo) {
  const auto notes = pid_of("com.apple.Notes");
  const auto process = [&] {
    return world::read([&](const world::World& w) { return *world::find_process(w, notes); });
  };
  EXPECT_EQ(process().on_quit, world::OnQuit::Exit);
  EXPECT_FALSE(process().ignores_sigterm);
  ok({{"op", "app"}, {"pid", notes}, {"quit", "sheet"}, {"sigterm", "ignore"}});
  EXPECT_EQ(process().on_quit, world::OnQuit::Sheet);
  EXPECT_TRUE(process().ignores_sigterm);
  ok({{"op", "app"}, {"bundle_id", "com.apple.Notes"}, {"quit", "ignore"}});
  EXPECT_EQ(process().on_quit, world::OnQuit::Ignore);
  EXPECT_TRUE(process().ignores_sigterm);
  ok({{"op", "app"}, {"pid", notes}, {"sigterm", "exit"}});
  EXPECT_FALSE(process().ignores_sigterm);
  // And how long it takes to paste on Command-V, or that it never does.
  ok({{"op", "app"}, {"pid", notes}, {"paste_ms", 400}});
  EXPECT_EQ(process().paste_ms, 400);
  ok({{"op", "app"}, {"pid", notes}, {"paste_ms", nullptr}});
  EXPECT_EQ(process().paste_ms, std::nullopt);
}

// The person's chord goes on the HID route as the keyboard sends it: modifiers down with the flags
// held so far, the key down and up with all of them and the character it types, modifiers up in
// reverse. The string and the list name the same chord; nothing is left held.
TEST_F(Ops, PersonKeyPostsTheChordInOrderOnTheHidRoute) {
  const pid_t textedit = pid_of("com.apple.TextEdit");
  const auto before = ok({{"op", "world"}});
  constexpr std::uint64_t CMD = 0x100008, SHIFT = 0x20002, CTRL = 0x40001;
  struct Ev {
    int type, key_code;
    std::uint64_t flags;
    std::string text;
  };
  struct Case {
    json value;
    std::vector<Ev> events;
  };
  const Case cases[] = {
      {"cmd+shift+z",
       {{12, 55, CMD, ""}, {12, 56, CMD | SHIFT, ""}, {10, 6, CMD | SHIFT, "Z"}, {11, 6, CMD | SHIFT, "Z"},
        {12, 56, CMD, ""}, {12, 55, 0, ""}}},
      {json::array({"Tab", "ctrl"}), {{12, 59, CTRL, ""}, {10, 48, CTRL, ""}, {11, 48, CTRL, ""}, {12, 59, 0, ""}}},
      {"?", {{12, 56, SHIFT, ""}, {10, 44, SHIFT, "?"}, {11, 44, SHIFT, "?"}, {12, 56, 0, ""}}},
      // The "+" key itself ends a joined chord with "++".
      {"cmd++",
       {{12, 55, CMD, ""}, {12, 56, CMD | SHIFT, ""}, {10, 24, CMD | SHIFT, "+"}, {11, 24, CMD | SHIFT, "+"},
        {12, 56, CMD, ""}, {12, 55, 0, ""}}},
  };
  for (const auto& c : cases) {
    const auto since = ok({{"op", "events"}, {"since", 0}})["next"];
    ok({{"op", "person"}, {"do", {{{"key", c.value}}}}});
    const auto log = ok({{"op", "events"}, {"since", since}})["events"];
    ASSERT_EQ(log.size(), c.events.size()) << c.value.dump() << " -> " << log.dump();
    for (std::size_t i = 0; i < log.size(); ++i) {
      const auto& e = log[i];
      const auto& want = c.events[i];
      EXPECT_EQ(e["route"], "hid") << c.value.dump() << " " << i;
      EXPECT_EQ(e["pid"], textedit) << c.value.dump() << " " << i;
      EXPECT_EQ(e["type"], want.type) << c.value.dump() << " " << i;
      EXPECT_EQ(e["key_code"], want.key_code) << c.value.dump() << " " << i;
      EXPECT_EQ(e["flags"], want.flags) << c.value.dump() << " " << i;
      EXPECT_EQ(e.value("text", ""), want.text) << c.value.dump() << " " << i;
    }
  }
  const auto after = ok({{"op", "world"}});
  EXPECT_EQ(after["pointer"], before["pointer"]);
  EXPECT_EQ(after["front"], before["front"]);
  EXPECT_EQ(after["key_window"], before["key_window"]);
  EXPECT_EQ(after["held"], before["held"]);
}

// Every refusal is one error line, and leaves the world as it was.
TEST_F(Ops, RefusalsAnswerAnErrorAndChangeNothing) {
  const auto before = world::snapshot();
  struct Case {
    std::string line;
    std::string error;
  };
  const auto untitled = std::to_string(window_titled("Untitled"));
  const Case cases[] = {
      {"", "The request is not valid JSON"},
      {"{\"op\": \"world\"", "The request is not valid JSON"},
      {"{\"op\": \"clipboard\", \"text\": \"\xff\"}", "The request is not valid JSON"},
      {"[1]", "The request must be a JSON object."},
      {std::string(200'000, '[') + std::string(200'000, ']'), "The request must be a JSON object."},
      {"{}", "The request needs \"op\", the name of an operation."},
      {R"({"op": 7})", "The request needs \"op\", the name of an operation."},
      {R"({"op": "fly"})", "There is no operation \"fly\"; the operations are \"world\", \"session\", \"clipboard\", \"window\", \"tree\", \"app\", \"events\", \"person\", \"layers\", \"settings\"."},
      {R"({"op": "events", "since": -1})", "\"since\" must be a whole number from 0 up."},
      {R"({"op": "events", "since": 2.5})", "\"since\" must be a whole number from 0 up."},
      {R"({"op": "events", "from": 1})", "The field \"from\" is not known to the operation \"events\"."},
      {R"({"op": "person", "do": []})", "The request needs \"do\", a list of the person's steps."},
      {R"({"op": "person", "do": [{"move": [1, 2]}], "fast": true})",
       "The field \"fast\" is not known to the operation \"person\"."},
      {R"({"op": "person", "do": [{"move": [1, 2]}, {"key": "hyper"}]})",
       "\"key\" must name keys as run_actions takes them; \"hyper\" is not a key name."},
      {R"({"op": "person", "do": [{"key": ["cmd", "hyper"]}]})", "\"key\" must name keys as run_actions takes them; \"hyper\""},
      {R"({"op": "person", "do": [{"key": "insert"}]})", "\"key\" must name keys of this keyboard; it has no \"insert\" key."},
      {R"({"op": "person", "do": [{"key": "a+b"}]})", "\"key\" must be modifiers plus at most one other key."},
      {R"({"op": "person", "do": [{"key": "cmd+"}]})", "\"key\" must be a key name, names joined with \"+\""},
      {R"({"op": "person", "do": [{"key": ""}]})", "\"key\" must be a key name, names joined with \"+\""},
      {R"({"op": "person", "do": [{"key": []}]})", "\"key\" must be a key name, names joined with \"+\""},
      {R"({"op": "person", "do": [{"key": ["cmd", 5]}]})", "\"key\" must be a key name, names joined with \"+\""},
      {R"({"op": "person", "do": [{"key": 36}]})", "\"key\" must be a key name, names joined with \"+\""},
      {R"({"op": "person", "do": [{"move": [1, 2]}, {"fly": [1, 2]}]})", "There is no step \"fly\" for the person; the steps are \"move\", \"click\", \"key\", \"type\", \"activate\" and \"wait_ms\"."},
      {R"({"op": "person", "do": [{"click": [1, 2]}, {"move": [1]}]})", "\"move\" must be [x, y] as two finite numbers."},
      {R"({"op": "person", "do": [{"move": [1, 2], "click": [1, 2]}]})", "Step 1 must be an object with exactly one of \"move\", \"click\", \"key\", \"type\", \"activate\" or \"wait_ms\"."},
      {R"({"op": "person", "do": [{"type": "a"}, {"type": 5}]})", "\"type\" must be a string"},
      {R"({"op": "person", "do": [{"activate": "com.example.none"}]})",
       "There is no running application \"com.example.none\" that can come to the front."},
      {R"({"op": "person", "do": [{"activate": "com.apple.dock"}]})",
       "There is no running application \"com.apple.dock\" that can come to the front."},
      {R"({"op": "person", "do": [{"wait_ms": -1}]})", "\"wait_ms\" must be a whole number from 0 to 60000."},
      {R"({"op": "person", "do": [{"wait_ms": 1.5}]})", "\"wait_ms\" must be a whole number from 0 to 60000."},
      {R"({"op": "layers", "window": 99999})", "There is no window 99999."},
      {R"({"op": "world", "verbose": true})", "The field \"verbose\" is not known to the operation \"world\"."},
      {R"({"op": "session"})", "The request needs \"locked\", true or false."},
      {R"({"op": "session", "locked": 1})", "\"locked\" must be true or false."},
      {R"({"op": "clipboard", "text": null})", "\"text\" must be a string."},
      {R"({"op": "window", "window": 99999, "close": true})", "There is no window 99999."},
      {R"({"op": "window", "window": -1, "close": true})", "\"window\" must be a whole number from 0 to 4294967295."},
      {R"({"op": "window", "window": 1.5, "close": true})", "\"window\" must be a whole number from 0 to 4294967295."},
      {R"({"op": "window", "close": true})", "The request needs \"window\", a window number."},
      {R"({"op": "window", "window": )" + untitled + "}", "The request needs \"bounds\", \"close\" or a frame-write setting"},
      {R"({"op": "window", "window": )" + untitled + R"(, "close": true, "bounds": [1, 2, 3, 4]})",
       "\"close\" goes alone: a closed window has no bounds or frame writes."},
      {R"({"op": "window", "window": )" + untitled + R"(, "close": true, "resizable": false})",
       "\"close\" goes alone: a closed window has no bounds or frame writes."},
      {R"({"op": "window", "window": )" + untitled + R"(, "frame_delay_ms": -1})",
       "\"frame_delay_ms\" must be a whole number from 0 to 3600000."},
      {R"({"op": "window", "window": )" + untitled + R"(, "min_size": [400, -1]})",
       "\"min_size\" must be [width, height] as two finite numbers, not negative."},
      {R"({"op": "window", "window": )" + untitled + R"(, "resizable": "no"})", "\"resizable\" must be true or false."},
      {R"({"op": "window", "window": )" + untitled + R"(, "write_error": 0.5})",
       "\"write_error\" must be a whole number from -2147483648 to 2147483647."},
      {R"({"op": "window", "window": 99999, "resizable": false})", "There is no window 99999."},
      {R"({"op": "settings"})", "The request needs \"appearance\" or \"reduce_motion\"."},
      {R"({"op": "settings", "appearance": "dim"})", "\"appearance\" must be \"light\", \"dark\" or \"none\"."},
      {R"({"op": "settings", "appearance": "dark", "reduce_motion": 1})", "\"reduce_motion\" must be true or false."},
      {R"({"op": "settings", "contrast": true})", "The field \"contrast\" is not known to the operation \"settings\"."},
      {R"({"op": "window", "window": )" + untitled + R"(, "close": false})", "\"close\" must be true."},
      {R"({"op": "window", "window": )" + untitled + R"(, "bounds": [1, 2, 3]})",
       "\"bounds\" must be [x, y, width, height] as four finite numbers."},
      {R"({"op": "window", "window": )" + untitled + R"(, "bounds": [1, 2, -3, 4]})",
       "The width and height in \"bounds\" must not be negative."},
      {R"({"op": "app", "pid": 12345, "accessibility": "hung"})", "There is no running application with pid 12345."},
      {R"({"op": "app", "bundle_id": "com.example.none", "accessibility": "hung"})",
       "There is no running application \"com.example.none\"."},
      {R"({"op": "app", "accessibility": "hung"})",
       "The request needs either \"pid\" or \"bundle_id\" to name an application, not both."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes"})", "The request names no behaviour to change."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "accessibility": "slow"})",
       "\"accessibility\": \"slow\" needs \"ms\", how long each message takes."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "accessibility": "hung", "ms": 5})",
       "\"ms\" goes only with \"accessibility\": \"slow\"."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "accessibility": "slow", "ms": -5})",
       "\"ms\" must be a whole number from 0 to 3600000."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "accessibility": "frozen"})",
       "\"accessibility\" must be \"normal\", \"slow\" or \"hung\"."},
      {R"({"op": "tree", "window": 99999})", "There is no window 99999."},
      {R"({"op": "tree", "window": 1, "pid": 1})", "The request needs one of \"window\", \"pid\" or \"bundle_id\""},
      {R"({"op": "tree", "bundle_id": "com.example.none"})", "There is no running application \"com.example.none\"."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "on_input": "dance"})",
       "\"on_input\" must be \"activate\", \"panel\" or \"none\"."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "quit": "close"})",
       "\"quit\" must be \"exit\", \"sheet\" or \"ignore\"."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "sigterm": true})", "\"sigterm\" must be a string."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "paste_ms": "soon"})",
       "\"paste_ms\" must be a whole number from 0 to 3600000."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "sigterm": "sheet"})",
       "\"sigterm\" must be \"exit\" or \"ignore\"."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "modal_window": "x"})",
       "\"modal_window\" must be a whole number from 1 to 4294967295."},
      {R"({"op": "app", "bundle_id": "com.apple.Notes", "posts_deactivation": 0, "accessibility": "hung"})",
       "\"posts_deactivation\" must be true or false."},
  };
  for (const auto& c : cases) {
    const auto reply = json::parse(answer(c.line));
    ASSERT_TRUE(reply.contains("error")) << c.line << " -> " << reply.dump();
    EXPECT_EQ(reply.size(), 1u) << c.line;
    EXPECT_EQ(reply["error"].get<std::string>().rfind(c.error, 0), 0u) << c.line << " -> " << reply.dump();
  }
  const auto after = world::snapshot();
  EXPECT_EQ(after.windows, before.windows);
  EXPECT_EQ(after.session, before.session);
  EXPECT_EQ(after.pasteboard, before.pasteboard);
  EXPECT_EQ(after.pointer, before.pointer);
  EXPECT_EQ(after.front, before.front);
  EXPECT_EQ(after.frame_writes, before.frame_writes);
  EXPECT_EQ(after.appearance, before.appearance);
  EXPECT_EQ(after.reduce_motion, before.reduce_motion);
}

TEST_F(Ops, SettingsAndFrameWritesChangeTheWorld) {
  EXPECT_EQ(ok({{"op", "settings"}, {"appearance", "dark"}, {"reduce_motion", true}}), json::object());
  EXPECT_EQ(world::snapshot().appearance, screens::Appearance::Dark);
  EXPECT_TRUE(world::snapshot().reduce_motion);
  // What a request leaves out stays as it was.
  ok({{"op", "settings"}, {"appearance", "none"}});
  EXPECT_EQ(world::snapshot().appearance, screens::Appearance::None);
  EXPECT_TRUE(world::snapshot().reduce_motion);
  ok({{"op", "settings"}, {"appearance", "light"}, {"reduce_motion", false}});
  EXPECT_EQ(world::snapshot().appearance, screens::Appearance::Light);
  EXPECT_FALSE(world::snapshot().reduce_motion);

  const auto notes = window_titled("Notes");
  const auto writes = [&] { return world::read([&](const world::World& w) { return world::frame_writes(w, notes); }); };
  ok({{"op", "window"}, {"window", notes}, {"frame_delay_ms", 250}, {"min_size", {500, 420.5}}});
  ok({{"op", "window"}, {"window", notes}, {"resizable", false}, {"write_error", -25200}});
  EXPECT_EQ(writes(), (world::FrameWrites{.delay = std::chrono::milliseconds(250),
                                          .min_width = 500,
                                          .min_height = 420.5,
                                          .resizable = false,
                                          .error = -25200}));
  // Knobs and bounds in one request: both land.
  ok({{"op", "window"}, {"window", notes}, {"write_error", 0}, {"bounds", {10, 40, 600, 500}}});
  EXPECT_EQ(writes().error, 0);
  EXPECT_EQ(world::read([&](const world::World& w) { return world::find_window(w, notes)->bounds; }),
            (Rect{10, 40, 600, 500}));
}

// ---- over a socket ----

class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Peer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  // One reply line, parsed; nullopt when the connection ended first (within a safety limit).
  std::optional<json> line() {
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return json::parse(text);
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

class Socket : public Ops {
 protected:
  morvi_testing::TempDir dir_{"morvi-control-test"};
  std::string path_ = (dir_.path() / "control.sock").string();
};

TEST_F(Socket, ServesRequestLinesInOrderOnSeveralConnections) {
  auto listener = Listener::start(path_);
  ASSERT_TRUE(listener) << listener.error();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Peer a(path_), b(path_);
  ASSERT_TRUE(a.connected() && b.connected());
  // Several requests in one write, replies in order; a CR before the newline is tolerated.
  a.send("{\"op\":\"clipboard\",\"text\":\"one\"}\n{\"op\":\"nope\"}\r\n{\"op\":\"clipboard\",\"text\":\"two\"}\n");
  b.send(R"({"op": "session", "locked": true})" "\n");
  EXPECT_EQ(a.line(), (json{{"ok", {{"change_count", 1}}}}));
  EXPECT_EQ(a.line(), (json{{"error", "There is no operation \"nope\"; the operations are \"world\", \"session\", \"clipboard\", \"window\", \"tree\", \"app\", \"events\", \"person\", \"layers\", \"settings\"."}}));
  EXPECT_EQ(a.line(), (json{{"ok", {{"change_count", 2}}}}));
  EXPECT_EQ(b.line(), (json{{"ok", json::object()}}));
  // A request split across writes is one request.
  a.send(R"({"op": "wor)");
  a.send("ld\"}\n");
  const auto w = a.line();
  ASSERT_TRUE(w && w->contains("ok"));
  EXPECT_EQ((*w)["ok"]["session"]["locked"], true);
}

TEST_F(Socket, BadBytesAnswerAnErrorAndTheConnectionGoesOn) {
  auto listener = Listener::start(path_);
  ASSERT_TRUE(listener) << listener.error();
  Peer p(path_);
  // Invalid UTF-8, inside a string and outside one.
  p.send("{\"op\":\"clipboard\",\"text\":\"a\xc3\x28\"}\n\xfe\xff\n");
  for (int i = 0; i < 2; ++i) {
    auto reply = p.line();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->contains("error")) << reply->dump();
  }
  // A NUL ends no request early: the line is refused whole.
  p.send(std::string("{\"op\":\"session\",\"locked\":false}\0{\"op\":\"session\",\"locked\":true}\n", 63));
  p.send(std::string("{\"op\":\"session\",\"locked\":true}\0\n", 32));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(p.line(), (json{{"error", "The request line holds a NUL byte."}}));
  EXPECT_FALSE(world::snapshot().session.locked);
  // A line past the bound: one error, its rest skipped up to the newline, then served again.
  const std::string huge(MAX_LINE + 100, 'x');
  p.send(huge);
  p.send(huge);
  p.send("\n{\"op\":\"session\",\"locked\":false}\n");
  EXPECT_EQ(p.line(), (json{{"error", "The request line is longer than 1 MiB; it is skipped up to its end."}}));
  EXPECT_EQ(p.line(), (json{{"ok", json::object()}}));
  EXPECT_EQ(world::snapshot().pasteboard.change_count, 0);
}

TEST_F(Socket, PeersThatLeaveEarlyCostNothing) {
  auto listener = Listener::start(path_);
  ASSERT_TRUE(listener) << listener.error();
  {
    Peer gone(path_);
    gone.send(R"({"op": "clipboard", "text": "half)");  // closed mid-line: no request
  }
  {
    // Many replies owed to a peer that never reads them.
    Peer deaf(path_);
    for (int i = 0; i < 2000; ++i) deaf.send("{\"op\":\"world\"}\n");
  }
  // Replies owed at the end of the requests still arrive to a half-closed peer.
  Peer p(path_);
  p.send("{\"op\":\"clipboard\",\"text\":\"kept\"}\n");
  p.half_close();
  EXPECT_EQ(p.line(), (json{{"ok", {{"change_count", 1}}}}));
  EXPECT_EQ(p.line(), std::nullopt);
  EXPECT_EQ(world::plain_text(world::snapshot().pasteboard), "kept");
}

TEST_F(Socket, APeerThatDoesNotReadIsServedOnlyAsFarAsTheBound) {
  auto listener = Listener::start(path_);
  ASSERT_TRUE(listener) << listener.error();
  // Small requests with large replies: 600 of them owe far more than the bound.
  ok({{"op", "clipboard"}, {"text", std::string(32 * 1024, 'c')}});
  std::string batch;
  for (int i = 0; i < 600; ++i) batch += "{\"op\":\"world\"}\n";
  batch += "{\"op\":\"clipboard\",\"text\":\"last\"}\n";
  Peer slow(path_);
  slow.send(batch);

  // The thread goes on serving others, and has not run requests whose replies could not wait.
  Peer other(path_);
  other.send("{\"op\":\"session\",\"locked\":false}\n");
  EXPECT_EQ(other.line(), (json{{"ok", json::object()}}));
  EXPECT_NE(world::plain_text(world::snapshot().pasteboard), "last");

  // Once it reads, every reply comes, in order.
  for (int i = 0; i < 600; ++i) {
    auto reply = slow.line();
    ASSERT_TRUE(reply && reply->contains("ok")) << i;
  }
  EXPECT_EQ(slow.line(), (json{{"ok", {{"change_count", 2}}}}));
  EXPECT_EQ(world::plain_text(world::snapshot().pasteboard), "last");
}

TEST_F(Socket, BindsOnlyWhereTheServerWould) {
  // An existing file is never replaced.
  std::ofstream(path_) << "mine";
  auto refused = Listener::start(path_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("already exists"), std::string::npos) << refused.error();
  EXPECT_EQ(fs::file_size(path_), 4u);

  // A folder others may enter is refused.
  const auto open = dir_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  auto shared = Listener::start((open / "c.sock").string());
  ASSERT_FALSE(shared);
  EXPECT_NE(shared.error().find("owner-only"), std::string::npos) << shared.error();
  EXPECT_FALSE(fs::exists(open / "c.sock"));
}

TEST_F(Socket, DroppingRemovesTheFileOnlyWhileItIsOurs) {
  {
    auto listener = Listener::start(path_);
    ASSERT_TRUE(listener) << listener.error();
    Peer waiting(path_);  // an open connection does not hold the stop up
    ASSERT_TRUE(waiting.connected());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  {
    auto listener = Listener::start(path_);
    ASSERT_TRUE(listener) << listener.error();
    fs::remove(path_);
    std::ofstream(path_) << "someone else's";
  }
  EXPECT_TRUE(fs::exists(path_));
}

// The person's long wait does not hold up the listener's end (the process's shutdown); the steps
// after the wait are not taken.
TEST_F(Socket, DroppingEndsAPersonsWait) {
  using namespace std::chrono_literals;
  auto manual = clock::install_manual(clock::Instant{} + 1h);
  auto listener = Listener::start(path_);
  ASSERT_TRUE(listener) << listener.error();
  Peer p(path_);
  p.send(R"({"op": "person", "do": [{"wait_ms": 60000}, {"move": [3, 4]}]})" "\n");
  while (manual->waiters() == 0) std::this_thread::yield();

  auto dropped = std::async(std::launch::async, [&] { listener->reset(); });
  // Only a guard against hanging the suite: the drop must not need the clock to move.
  const bool ended = dropped.wait_for(30s) == std::future_status::ready;
  if (!ended) manual->advance(60s);
  dropped.wait();
  EXPECT_TRUE(ended) << "the drop waited for the person's wait to run out";
  EXPECT_NE(world::snapshot().pointer, (world::Point{3, 4}));
  clock::uninstall_manual();
}

TEST(Environment, NoPathNoSocket) {
  ::unsetenv(ENV);
  auto none = start_from_environment();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  ::setenv(ENV, "", 1);
  none = start_from_environment();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  ::unsetenv(ENV);
}

}  // namespace
}  // namespace platform::sim::control
