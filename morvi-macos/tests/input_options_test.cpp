// Picking options of pop-up buttons and submitting written fields, as whole batches through
// input::run on the default desktop with the person in Finder: the menu path on TextEdit's Font
// pop-up, the type-select path on Firefox's "Default font", and pop-ups added to those windows
// with the simulated menus' knobs. What reached which process is read from the event log; every
// window batch must leave the person's pointer, front application and key window as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "macos/ax/ax.h"
#include "macos/ax/elements.h"
#include "macos/ax/live.h"
#include "macos/input/option_lists.h"
#include "macos/input/option_pick.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "platform/ax.h"
#include "platform/ax_popups.h"
#include "platform/dispatch.h"
#include "platform/events.h"
#include "platform/world.h"
#include "support/window_batch.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
namespace psa = platform::sim::ax;
using actions::Plan;
using namespace testing_support;

// The windows of a pid at the pop-up menu layer now.
std::size_t menu_windows_of(pid_t pid) {
  return world::read([&](const world::World& w) {
    std::size_t n = 0;
    for (const auto& win : w.windows)
      if (win.owner == pid && win.layer == world::level::POP_UP_MENU) ++n;
    return n;
  });
}

std::string value_of(pid_t pid, psa::Token token) {
  return world::read([&](const world::World& w) {
    const auto& app = *w.accessibility.at(pid);
    const auto* v = app.elements.at(token).attributes.contains("AXValue") ? &app.elements.at(token).attributes.at("AXValue") : nullptr;
    auto text = v ? platform::ax::string_utf8(*v) : std::nullopt;
    return text ? *text : std::string();
  });
}

json pop_up(const std::string& title, const std::string& value, const std::vector<json>& items) {
  json menu = {{"role", "AXMenu"}, {"children", items}};
  return {{"role", "AXPopUpButton"}, {"title", title}, {"value", value}, {"frame", json::array({300, 400, 160, 24})},
          {"actions", {"AXPress", "AXShowMenu"}}, {"children", json::array({menu})}};
}
json item(const std::string& title, bool enabled = true) {
  json i = {{"role", "AXMenuItem"}, {"actions", {"AXPress", "AXCancel"}}};
  if (!title.empty()) i["title"] = title;
  if (!enabled) i["enabled"] = false;
  return i;
}
std::vector<json> items(std::initializer_list<const char*> titles) {
  std::vector<json> out;
  for (const char* t : titles) out.push_back(item(t));
  return out;
}

class Options : public WindowBatches {
 protected:
  void SetUp() override {
    WindowBatches::SetUp();
    if (HasFatalFailure()) return;
    as_person(json::array({{{"activate", "com.apple.finder"}}}));
    edit_ = window("Untitled");
    firefox_ = window("Settings");
  }
  void TearDown() override {
    psa::set_message_hook({});
    WindowBatches::TearDown();
  }

  // setValue on the element (pid, token) in the window, as a batch of one step.
  Result<input::Ran> set_value(const model::Target& target, psa::Token token, json value, bool submit = false,
                               const std::function<void()>& meanwhile = {}) {
    auto element = macos::ax::Element::checked(psa::element(target.pid, token));
    EXPECT_TRUE(element);
    auto ledger = std::make_shared<macos::ax::Elements>();
    ledger->entries.emplace(1, macos::ax::Entry{model::Node{}, *element, 1});
    // The chain up to the window, as a walk of the window would have recorded it.
    std::uint64_t id = 1;
    for (psa::Token t = token; t != psa::APP && t != 0;
         t = world::read([&](const world::World& w) { return w.accessibility.at(target.pid)->elements.at(t).parent; })) {
      if (auto e = macos::ax::Element::checked(psa::element(target.pid, t))) ledger->elements.emplace(*e, id++);
    }
    input::Request r;
    r.surface = model::Surface::window(target);
    r.steps = {Plan{Plan::SetValue{1, std::move(value), submit}}};
    r.elements = std::move(ledger);
    r.stop_generation = input::STOPS.load();
    // A second's pause first, so that a type-select search of an earlier batch has ended.
    clock_->advance(2s);
    return aside([r = std::move(r)]() mutable { return input::run(std::move(r)); }, meanwhile);
  }

  // A pop-up button added to the window, with its menu's knobs.
  psa::Token add_pop_up(const model::Target& target, const json& element, psa::PopUpKnobs knobs = {}) {
    const auto parent = psa::window_element(target.window_id);
    EXPECT_TRUE(parent);
    auto token = psa::add_element(target.pid, *parent, element);
    EXPECT_TRUE(token) << (token ? "" : token.error());
    EXPECT_TRUE(psa::set_popup_knobs(target.pid, *token, knobs));
    return *token;
  }

  // What the batch sent since `since`: "ax:<action>" for accessibility, "<route>:<pid>:<type>/<key>" for events.
  std::vector<std::string> sent(std::uint64_t since) {
    std::vector<std::string> out;
    for (const auto& e : events_since(since)) {
      const std::string route = e["route"];
      if (route == "ax") {
        out.push_back("ax:" + e["action"].get<std::string>());
        continue;
      }
      out.push_back(route + ":" + std::to_string(e.value("pid", 0)) + ":" +
                    (e.contains("action") ? e["action"].get<std::string>()
                                          : std::to_string(e.value("type", 0)) + "/" + std::to_string(e.value("key_code", -1))));
    }
    return out;
  }

  model::Target edit_, firefox_;
};

TEST_F(Options, FontPopUpOfBackgroundTextEditTakesMenloThroughAccessibilityAlone) {
  const auto font = psa::find(edit_.pid, "AXPopUpButton", "Font");
  ASSERT_TRUE(font);
  const auto before = person_things();
  {
    SCOPED_TRACE("Menlo is picked");
    const auto since = next_event();
    auto ran = set_value(edit_, *font, "Menlo");
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_EQ(ran->executed, 1u);
    EXPECT_EQ(value_of(edit_.pid, *font), "Menlo");
    EXPECT_EQ(sent(since), (std::vector<std::string>{"ax:AXPress", "ax:AXPress"}));
    EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
    EXPECT_EQ(person_things(), before);
  }
  {
    SCOPED_TRACE("the value shown presses nothing");
    const auto since = next_event();
    auto ran = set_value(edit_, *font, "Menlo");
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_TRUE(sent(since).empty());
  }
  {
    SCOPED_TRACE("titles are compared byte for byte");
    auto ran = set_value(edit_, *font, "menlo");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, error::Code::Unsupported);
    EXPECT_EQ(ran.error().context,
              "The pop-up button has no option titled \"menlo\"; it lists \"Helvetica\", \"Menlo\", \"Times\"; the menu was "
              "closed, and the pop-up button shows \"Menlo\"");
    EXPECT_EQ(ran.error().index, 0u);
    ASSERT_TRUE(ran.error().record);
    EXPECT_EQ(ran.error().record->executed, 0u);
    EXPECT_EQ(ran.error().record->delivered, error::Delivered::None);
    EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
    EXPECT_EQ(person_things(), before);
  }
}

// The knobs of a simulated menu, each failure with the whole message the agent reads.
TEST_F(Options, MenuPathFailuresCloseWhatTheyOpened) {
  struct Case {
    const char* name;
    std::vector<json> menu;
    psa::PopUpKnobs knobs;
    const char* text;
    error::Code code;
    std::string message;  // empty: success, and the button shows `text`
  };
  psa::PopUpKnobs pull_down, never_closes, late, silent;
  pull_down.pull_down = true;
  never_closes.never_closes = true;
  late.late_value = 120ms;
  silent.silent_open = true;
  const auto finder = std::string("Finder's window \"Downloads\"");
  const std::vector<Case> cases = {
      {"alike enabled options", items({"Arial", "Courier", "Courier"}), {}, "Courier", error::Code::AmbiguousTarget,
       "The pop-up button lists 2 enabled options titled \"Courier\" (positions 2, 3), so setValue cannot tell them apart; the "
       "menu was closed, and the pop-up button shows \"Arial\""},
      {"an enabled and a disabled one alike", {item("Arial"), item("Courier", false), item(""), item("Courier")}, {}, "Courier",
       error::Code::Unsupported, ""},
      {"only a disabled one", {item("Arial"), item(""), item("Courier", false)}, {}, "Courier", error::Code::Unsupported,
       "The option \"Courier\" is disabled; the menu was closed, and the pop-up button shows \"Arial\""},
      {"a pull-down button", items({"Arial", "Courier"}), pull_down, "Courier", error::Code::Unsupported,
       "The option \"Courier\" was pressed and its menu closed, but the pop-up button posted no value change; a pull-down "
       "button runs the pressed item's action and keeps its own title, so that action has run; no menu was left open, and the "
       "pop-up button shows \"Arial\""},
      {"a menu that never closes", items({"Arial", "Courier"}), never_closes, "Courier", error::Code::Unsupported,
       "The option \"Courier\" was pressed, but its menu posted no AXMenuClosed within 600 ms; " + finder +
           " is in front; the menu was closed, and the pop-up button shows \"Courier\""},
      {"a late value", items({"Arial", "Courier"}), late, "Courier", error::Code::Unsupported, ""},
      {"no AXMenuOpened", items({"Arial", "Courier"}), silent, "Courier", error::Code::Unsupported,
       "The pop-up button posted no AXMenuOpened within 250 ms of the press; " + finder +
           " is in front; the menu was closed with Escape, and the pop-up button shows \"Arial\""},
  };
  const auto before = person_things();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = add_pop_up(edit_, pop_up(c.name, "Arial", c.menu), c.knobs);
    const auto since = next_event();
    auto ran = set_value(edit_, token, c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(ran) << ran.error().context;
      EXPECT_EQ(value_of(edit_.pid, token), c.text);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code, c.code);
      EXPECT_EQ(ran.error().context, c.message);
    }
    EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
    EXPECT_EQ(person_things(), before);
    // Escape is the only key of the menu path, and only after a failure; it goes to TextEdit, authenticated.
    for (const auto& s : sent(since)) {
      if (s.starts_with("ax:")) continue;
      EXPECT_TRUE(s == "pid:" + std::to_string(edit_.pid) + ":10/53" || s == "pid:" + std::to_string(edit_.pid) + ":11/53") << s;
      EXPECT_EQ(std::string(c.name), "no AXMenuOpened") << s;
    }
  }
}

TEST_F(Options, MenusTooLongToReadAreCancelledWithoutAPress) {
  std::vector<json> many;
  for (int i = 1; i <= 4100; ++i) many.push_back(item("Font " + std::to_string(i)));
  const auto token = add_pop_up(edit_, pop_up("Many", "Font 1", many));
  const auto since = next_event();
  auto ran = set_value(edit_, token, "Font 7");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, error::Code::Unsupported);
  EXPECT_EQ(ran.error().context,
            "The pop-up button's menu lists 4100 entries, and the helper reads only 4096, so it cannot place the option; the menu "
            "was closed, and the pop-up button shows \"Font 1\"");
  EXPECT_EQ(sent(since), (std::vector<std::string>{"ax:AXPress", "ax:AXCancel"}));
  EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
}

// A stop as the option is pressed: the option is picked, the menu closes on its own, and nothing
// more goes to the application (an Escape there would reach whatever the window shows next); the
// reply says the pick reached it.
TEST_F(Options, AStopAsTheOptionIsPressedSendsNothingMoreAndSaysItDelivered) {
  const auto font = psa::find(edit_.pid, "AXPopUpButton", "Font");
  ASSERT_TRUE(font);
  const auto before = person_things();
  int presses = 0;
  psa::set_message_hook([&, pid = edit_.pid](const psa::Message& m) {
    if (m.pid == pid && m.call == "perform_action" && m.name == "AXPress" && ++presses == 2) input::stop();
  });
  const auto since = next_event();
  auto ran = set_value(edit_, *font, "Menlo");
  psa::set_message_hook({});
  ASSERT_EQ(presses, 2);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, error::Code::Stopped) << ran.error().context;
  ASSERT_TRUE(ran.error().record);
  EXPECT_EQ(ran.error().record->delivered, error::Delivered::Partial);
  EXPECT_EQ(sent(since), (std::vector<std::string>{"ax:AXPress", "ax:AXPress"}));
  EXPECT_EQ(value_of(edit_.pid, *font), "Menlo");
  EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
  EXPECT_EQ(person_things(), before);
}

TEST_F(Options, RefusedMenuNotificationsFailBeforeAnythingIsPressed) {
  const auto font = psa::find(edit_.pid, "AXPopUpButton", "Font");
  ASSERT_TRUE(font);
  {
    SCOPED_TRACE("refused");
    psa::AppKnobs knobs;
    knobs.refused_notifications = {"AXMenuClosed"};
    ASSERT_TRUE(psa::set_app_knobs(edit_.pid, knobs));
    const auto since = next_event();
    auto ran = set_value(edit_, *font, "Menlo");
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().context.starts_with("The application refused the AXMenuClosed notification the pick waits on: "))
        << ran.error().context;
    EXPECT_EQ(ran.error().context.find("the pop-up button shows"), std::string::npos);
    EXPECT_TRUE(sent(since).empty());
    ASSERT_TRUE(psa::set_app_knobs(edit_.pid, {}));
  }
  {
    // Each registration left to the platform's long default would hold the batch for seconds.
    SCOPED_TRACE("hung as the pick registers");
    psa::set_message_hook([pid = edit_.pid](const psa::Message& m) {
      if (m.call == "observer_add_notification" && m.name == "AXMenuOpened")
        psa::set_behaviour(pid, {psa::Behaviour::Kind::Hung, {}});
    });
    const auto since = next_event();
    const auto start = platform::clock::now();
    auto ran = set_value(edit_, *font, "Menlo");
    psa::set_message_hook({});
    psa::set_behaviour(edit_.pid, {});
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().context.starts_with("The application refused the AXMenuOpened notification the pick waits on: "))
        << ran.error().context;
    // On the test's clock: the set-up's 2 s pause, then little more than one registration's 100 ms.
    EXPECT_LT(platform::clock::now() - start, 3s);
    EXPECT_TRUE(sent(since).empty());
  }
}

// A stop during the first of the button's registrations cuts the rest; one during the last comes
// after the registrations' last look at it.
TEST_F(Options, AStopWhileThePickRegistersOnTheButtonPressesNothing) {
  const auto font = psa::find(edit_.pid, "AXPopUpButton", "Font");
  ASSERT_TRUE(font);
  const auto before = person_things();
  for (const int stop_at : {1, 2}) {
    SCOPED_TRACE(stop_at);
    int registrations = 0;
    psa::set_message_hook([&](const psa::Message& m) {
      if (m.call == "observer_add_notification" && m.token == *font && ++registrations == stop_at) input::stop();
    });
    const auto since = next_event();
    auto ran = set_value(edit_, *font, "Menlo");
    psa::set_message_hook({});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, error::Code::Stopped) << ran.error().context;
    EXPECT_EQ(sent(since), std::vector<std::string>{});
    EXPECT_EQ(value_of(edit_.pid, *font), "Helvetica");
    EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
    EXPECT_EQ(person_things(), before);
  }
}

// The registration that got no answer is named, not only that the ones after it were skipped.
TEST_F(Options, FirefoxHungAsThePickRegistersSaysItDidNotAnswer) {
  const auto font = psa::find(firefox_.pid, "AXPopUpButton", "Default font");
  ASSERT_TRUE(font);
  const auto before = person_things();
  psa::set_message_hook([pid = firefox_.pid](const psa::Message& m) {
    if (m.call == "observer_add_notification" && m.name == "AXMenuItemSelected")
      psa::set_behaviour(pid, {psa::Behaviour::Kind::Hung, {}});
  });
  const auto since = next_event();
  auto ran = set_value(firefox_, *font, "Courier");
  psa::set_message_hook({});
  psa::set_behaviour(firefox_.pid, {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().context,
            "The application refused the AXSelectedChildrenChanged notification the pick waits on: Observing "
            "AXSelectedChildrenChanged was not asked: observing AXMenuItemSelected got no answer within 100 ms");
  EXPECT_EQ(sent(since), std::vector<std::string>{});
  EXPECT_NE(value_of(firefox_.pid, *font), "Courier");
  EXPECT_EQ(person_things(), before);
}

TEST_F(Options, ThePersonsKeyWhileTheMenuIsOpenPausesThePick) {
  psa::PopUpKnobs silent;
  silent.silent_open = true;
  const auto token = add_pop_up(edit_, pop_up("Fonts", "Arial", items({"Arial", "Courier"})), silent);
  const auto before = person_things();
  bool pressed = false;
  auto ran = set_value(edit_, token, "Courier", false, [&] {
    if (pressed || menu_windows_of(edit_.pid) == 0) return;
    // The person presses S in Finder while TextEdit's menu is up.
    const platform::events::EventSource source{platform::events::SourceState::HidSystem};
    for (bool down : {true, false}) {
      auto key = platform::events::create_keyboard(&source, 1, down);
      platform::events::post(*key);
    }
    pressed = true;
  });
  ASSERT_TRUE(pressed);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, error::Code::Paused);
  EXPECT_EQ(ran.error().context,
            "The person pressed a key or a mouse button while the pop-up menu was open, and the open menu received it; the "
            "menu was closed with Escape, and the pop-up button shows \"Arial\"");
  EXPECT_EQ(menu_windows_of(edit_.pid), 0u);
  EXPECT_EQ(person_things()[0], before[0]);
}

TEST_F(Options, FirefoxInTheBackgroundTypeSelectsWithKeysToItsOwnProcess) {
  const auto font = psa::find(firefox_.pid, "AXPopUpButton", "Default font");
  ASSERT_TRUE(font);
  const auto before = person_things();
  {
    SCOPED_TRACE("Courier");
    const auto since = next_event();
    auto ran = set_value(firefox_, *font, "Courier");
    ASSERT_TRUE(ran) << ran.error().context;
    EXPECT_EQ(value_of(firefox_.pid, *font), "Courier");
    bool keys = false;
    for (const auto& s : sent(since)) {
      if (s.starts_with("ax:")) continue;
      EXPECT_TRUE(s.starts_with("pid:" + std::to_string(firefox_.pid) + ":")) << s;
      keys = keys || s.find(":10/") != std::string::npos;
    }
    EXPECT_TRUE(keys);
    EXPECT_EQ(menu_windows_of(firefox_.pid), 0u);
    EXPECT_EQ(person_things(), before);
  }
  {
    SCOPED_TRACE("Zapfino");
    auto ran = set_value(firefox_, *font, "Zapfino");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, error::Code::Unsupported);
    EXPECT_EQ(ran.error().context,
              "Firefox posted no selection change within 250 ms of typing \"Zapfino\", so no enabled option starts with it, and "
              "nothing was changed");
    EXPECT_EQ(value_of(firefox_.pid, *font), "Courier");
    EXPECT_EQ(person_things(), before);
  }
}

// Type-select lands where the prediction says; walking on from there, and back after a refusal.
TEST_F(Options, GeckoSelectionIsWalkedToTheOptionOrBackToTheStart) {
  struct Case {
    const char* name;
    std::vector<json> menu;
    const char* start;
    const char* text;
    std::optional<int> moves;
    std::string message;  // empty: success
    const char* after;
    // The person stops the batch as the menu's last item is read once the keys went out, its n-th
    // AXEnabled read: the button's value, read next, goes unread and is not named.
    int stop_at_item = 0;
  };
  const std::vector<Case> cases = {
      {"walked past an option differing in case", items({"Arial", "menlo", "Menlo", "Times"}), "Times", "Menlo", {}, "", "Menlo"},
      {"a prefix of the current value: Home, then the letter", items({"Arial", "Times", "Times New Roman"}), "Times New Roman",
       "Times", {}, "", "Times"},
      {"already first: End, then back", items({"Arial", "Arial Black", "Times"}), "Arial", "Ar", {},
       "The pop-up button has no option titled \"Ar\"; it lists \"Arial\", \"Arial Black\", \"Times\"; the pop-up button was put "
       "back to \"Arial\"",
       "Arial"},
      {"alike options, walked back", items({"Arial", "Courier", "Courier", "Times"}), "Times", "Courier", {},
       "The pop-up button lists 2 enabled options titled \"Courier\" (positions 2, 3), so setValue cannot tell them apart; the "
       "pop-up button was put back to \"Times\"",
       "Times"},
      {"fewer moves than keys", items({"Arial", "menlo", "Menlo", "Times"}), "Times", "Menlo", 1,
       "Firefox posted no selection change within 250 ms; the pop-up button shows \"menlo\" instead of \"Menlo\", and Finder is "
       "in front",
       "menlo"},
      {"the start option shares its title", items({"Arial", "Times", "Times"}), "Times", "Arial", {},
       "The pop-up button's option \"Times\" shares its title with another option or is gone, so the helper cannot follow "
       "Firefox's position in the list, and the pop-up button shows \"Arial\"; read the tree again and run setValue again, or "
       "ask the person to pick the option",
       "Arial"},
      {"the start option shares its title, stopped", items({"Arial", "Times", "Times"}), "Times", "Arial", {},
       "Stop was acknowledged; no further input is injected; The pop-up button's option \"Times\" shares its title with "
       "another option or is gone, so the helper cannot follow Firefox's position in the list; read the tree again and run "
       "setValue again, or ask the person to pick the option",
       "Arial", 3},
  };
  const auto before = person_things();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    psa::PopUpKnobs knobs;
    knobs.typeahead_moves = c.moves;
    const auto token = add_pop_up(firefox_, pop_up(c.name, c.start, c.menu), knobs);
    const auto since = next_event();
    int items_read = 0;
    if (c.stop_at_item > 0) {
      psa::set_message_hook([&](const psa::Message& m) {
        if (m.pid != firefox_.pid || m.name != "AXEnabled" || m.call != "copy_attribute_value") return;
        const auto sent = events_since(since);
        const bool keys = std::ranges::any_of(sent, [](const json& e) { return e.value("type", 0) == 10; });
        if (keys && ++items_read == c.stop_at_item) input::stop();
      });
    }
    auto ran = set_value(firefox_, token, c.text);
    psa::set_message_hook({});
    EXPECT_EQ(items_read, c.stop_at_item);
    if (c.message.empty()) {
      EXPECT_TRUE(ran) << ran.error().context;
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().context, c.message);
    }
    EXPECT_EQ(value_of(firefox_.pid, token), c.after);
    EXPECT_EQ(person_things(), before);
  }
  // Firefox answered fewer keys and a stop then kept the button's value from being read: the value
  // goes unnamed.
  const auto font = psa::find(firefox_.pid, "AXPopUpButton", "Default font");
  ASSERT_TRUE(font);
  const auto button = macos::ax::Element::checked(psa::element(firefox_.pid, *font));
  ASSERT_TRUE(button);
  const macos::ax::StopScope stopped([]() -> Result<void> { return fail(error::Code::Stopped, "a stop came"); });
  EXPECT_EQ(input::popup::gecko_failure(macos::ax::Live::of(*button), "Menlo").context,
            "Firefox posted no selection change within 250 ms on the way to \"Menlo\", and Finder is in front");
}

TEST_F(Options, FirefoxInFrontOpensItsMenuLikeAnyOther) {
  as_person(json::array({{{"activate", "org.mozilla.firefox"}}}));
  const auto font = psa::find(firefox_.pid, "AXPopUpButton", "Default font");
  ASSERT_TRUE(font);
  const auto since = next_event();
  auto ran = set_value(firefox_, *font, "Georgia");
  ASSERT_TRUE(ran) << ran.error().context;
  EXPECT_EQ(value_of(firefox_.pid, *font), "Georgia");
  EXPECT_EQ(sent(since), (std::vector<std::string>{"ax:AXPress", "ax:AXPress"}));
}

TEST_F(Options, SubmitWaitsForTheFieldToShowTheValueBeforeReturn) {
  const auto safari = window("Start Page");
  const auto field = psa::find(safari.pid, "AXTextField");
  ASSERT_TRUE(field);
  const auto before = person_things();
  {
    SCOPED_TRACE("a field that shows the value late");
    // The field keeps answering its old text for 70 ms after the write.
    psa::Knob stale;
    stale.value = platform::ax::string(value_of(safari.pid, *field));
    ASSERT_TRUE(psa::set_knob(safari.pid, *field, "AXValue", stale));
    psa::set_message_hook([pid = safari.pid, token = *field](const psa::Message& m) {
      if (m.call != "set_attribute_value" || m.name != "AXValue" || m.token != token) return;
      platform::dispatch::after(70ms, [pid, token] { psa::clear_knob(pid, token, "AXValue"); });
    });
    const auto since = next_event();
    auto ran = set_value(safari, *field, "example.org", true);
    psa::set_message_hook({});
    ASSERT_TRUE(ran) << ran.error().context;
    std::vector<std::string> keys;
    for (const auto& s : sent(since))
      if (s.ends_with("/36")) keys.push_back(s);
    EXPECT_EQ(keys, (std::vector<std::string>{"pid:" + std::to_string(safari.pid) + ":10/36",
                                              "pid:" + std::to_string(safari.pid) + ":11/36"}));
    EXPECT_EQ(person_things(), before);
  }
  {
    SCOPED_TRACE("a field that never shows it");
    psa::Knob stale;
    stale.value = platform::ax::string("something else");
    ASSERT_TRUE(psa::set_knob(safari.pid, *field, "AXValue", stale));
    const auto since = next_event();
    auto ran = set_value(safari, *field, "example.com", true);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, error::Code::Unsupported);
    EXPECT_EQ(ran.error().context,
              "setValue wrote the field but it reads \"something else\", so Return was not pressed; type into the field instead");
    for (const auto& s : sent(since)) EXPECT_EQ(s.find("/36"), std::string::npos) << s;
    EXPECT_EQ(person_things(), before);
  }
}

TEST(OptionLists, TypeaheadFollowsPrefixesFromTheStart) {
  const std::vector<input::Choice> choices = {{"Arial", true}, {"Ärger", true}, {"Courier", true}, {"courier new", false},
                                              {"Courier New", true}, {"", true}, {"Times", true}};
  struct Case {
    std::size_t start;
    const char* text;
    std::vector<std::size_t> steps;
  };
  const std::vector<Case> cases = {
      {6, "courier n", {2, 2, 2, 2, 2, 2, 2, 4, 4}},  // the disabled twin is skipped
      {2, "c", {4}},                                  // a first character moves on from the start
      {0, "ÄR", {1, 1}},                              // full Unicode lower case
      {6, "zz", {6, 6}},                              // nothing found stays put
      {6, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(input::typeahead(choices, c.start, c.text), c.steps) << c.text;
  EXPECT_EQ(input::listed(choices), (std::vector<std::string>{"\"Arial\"", "\"Ärger\"", "\"Courier\"", "\"courier new\" (disabled)",
                                                             "\"Courier New\"", "\"Times\""}));
}

}  // namespace
