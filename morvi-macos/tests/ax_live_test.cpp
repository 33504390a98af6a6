// Live element handles against a small simulated desktop: one-shot reads, actions and writes with
// their own time-outs (manual clock), and the check that an element of an observation is still
// attached to what was observed. Every test ends with as many element handles alive as it began.
#include "macos/ax/live.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "macos/ax/elements.h"
#include "macos/ax/notifications.h"
#include "macos/ax/walk.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/scene.h"
#include "platform/world.h"
#include "support/sim_scene.h"
#include "support/ticker.h"

namespace {

using namespace std::chrono_literals;
using macos::ax::Element;
using macos::ax::Elements;
using macos::ax::Live;
using macos::ax::NodeId;
namespace pax = platform::ax;
namespace psa = platform::sim::ax;

constexpr pid_t NOTES = 10'000'001;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [{"name": "Notes", "bundle_id": "com.example.notes", "pid": 10000001,
                    "menu_bar": [{"role": "AXMenuBarItem", "title": "File", "children": [
                      {"role": "AXMenu", "children": [{"role": "AXMenuItem", "title": "Save"}]}]}]}],
  "windows": [
    {"owner": "com.example.notes", "number": 1001, "title": "Doc", "bounds": [100, 80, 600, 400],
     "tree": {"children": [
       {"role": "AXButton", "title": "Save As", "frame": [110, 90, 80, 20], "actions": ["AXPress"]},
       {"role": "AXCheckBox", "title": "Wrap", "value": 1, "frame": [110, 120, 80, 20], "actions": ["AXPress"]},
       {"role": "AXTextField", "title": "Name", "value": "draft", "settable": ["AXValue"]},
       {"role": "AXSheet", "window": 1002, "children": [{"role": "AXButton", "title": "OK"}]}]}},
    {"owner": "com.example.notes", "number": 1002, "title": "", "bounds": [150, 100, 300, 200], "tree": null},
    {"owner": "com.example.notes", "number": 1003, "title": "Other", "bounds": [700, 500, 300, 200]}],
  "front": "com.example.notes"
})";

using testing_support::Ticker;

// A ledger of another kind than the walker's.
struct OtherLedger final : model::ElementLedger {
  std::optional<model::ElementRef> element(std::size_t) const override { return std::nullopt; }
  std::any as_any() const override { return static_cast<const OtherLedger*>(this); }
};

class AxLive : public testing_support::SimScene {
 protected:
  void SetUp() override {
    open_scene(SCENE, "ax-live");
  }
  void TearDown() override {
    psa::set_message_hook({});
    psa::set_missing(pax::GET_WINDOW, false);
    macos::ax::reset_get_window();
    close_scene();
  }

  static psa::Token token(std::string_view role, std::string_view title = {}) {
    const auto found = psa::find(NOTES, role, title);
    EXPECT_TRUE(found) << role << " " << title;
    return found.value_or(0);
  }
  static Element element(std::string_view role, std::string_view title = {}) {
    return *Element::checked(psa::element(NOTES, token(role, title)));
  }
  static Live live(std::string_view role, std::string_view title = {}) { return Live::of(element(role, title)); }
  static Element window(platform::WindowNumber number) {
    return *Element::checked(psa::element(NOTES, *psa::window_element(number)));
  }
  static void knob_value(std::string_view role, std::string_view title, std::string_view name, pax::Ref value) {
    psa::Knob k;
    k.value = std::move(value);
    ASSERT_TRUE(psa::set_knob(NOTES, token(role, title), name, k));
  }
  static void knob_status(psa::Token t, std::string_view name, pax::Status status) {
    psa::Knob k;
    k.status = status;
    ASSERT_TRUE(psa::set_knob(NOTES, t, name, k));
  }
  static void trust(bool trusted) {
    platform::world::change([&](platform::world::World& w) { w.permissions.accessibility = trusted; });
  }
  static model::Surface target(platform::WindowNumber number) {
    return model::Surface::window(model::Target{NOTES, 1, number, model::Bounds{100, 80, 600, 400}});
  }

};

TEST_F(AxLive, ReadsTakeOnlyValuesOfTheirKind) {
  const Live wrap = live("AXCheckBox", "Wrap");
  EXPECT_EQ(*wrap.string("AXTitle"), "Wrap");
  EXPECT_FALSE(*wrap.boolean("AXValue")) << "the number 1 is not a boolean";
  EXPECT_EQ(*wrap.value("AXValue"), nlohmann::json(1.0));
  EXPECT_EQ(*wrap.boolean("AXEnabled"), true);
  EXPECT_FALSE(*wrap.string("AXValue"));

  // What the element does not support is absent for every typed read, never an error.
  for (auto name : {"AXHelp", "AXNoSuchThing"}) {
    EXPECT_FALSE(*wrap.copy(name)) << name;
    EXPECT_FALSE(*wrap.string(name));
    EXPECT_FALSE(*wrap.value(name));
    EXPECT_FALSE(*wrap.boolean(name));
    EXPECT_FALSE(*wrap.element(name));
    EXPECT_TRUE(wrap.children_up_to(name, 5)->empty());
    EXPECT_EQ(*wrap.child_count(name), 0u);
  }
  macos::ax::Walk walk = macos::ax::Walk::open(1500);
  auto slots = walk.attributes(element("AXCheckBox", "Wrap"), std::array<std::string_view, 1>{"AXHelp"});
  ASSERT_TRUE(slots && (*slots)[0]);
  EXPECT_FALSE(*(*slots)[0]);

  // Strings whole, an unpaired surrogate as U+FFFD; numbers only when exact.
  const auto name = token("AXTextField", "Name");
  ASSERT_TRUE(psa::set_attribute(NOTES, name, "AXValue", pax::string(std::u16string(u"a\xD800") + std::u16string(5000, u'b'))));
  const Live field = Live::of(*Element::checked(psa::element(NOTES, name)));
  EXPECT_EQ(*field.string("AXValue"), "a\xEF\xBF\xBD" + std::string(5000, 'b'));
  ASSERT_TRUE(psa::set_attribute(NOTES, name, "AXValue", pax::number(std::int64_t{9007199254740993})));
  EXPECT_FALSE(*field.value("AXValue"));
  ASSERT_TRUE(psa::set_attribute(NOTES, name, "AXValue", pax::boolean(false)));
  EXPECT_EQ(*field.value("AXValue"), nlohmann::json(false));

  auto parent = wrap.element("AXParent");
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ(*Element::checked((*parent)->ref()), window(1001));
  knob_value("AXCheckBox", "Wrap", "AXParent", pax::string("not an element"));
  EXPECT_FALSE(*wrap.element("AXParent"));
}

TEST_F(AxLive, ReadFailures) {
  const Live wrap = live("AXCheckBox", "Wrap");
  knob_status(token("AXCheckBox", "Wrap"), "AXTitle", pax::FAILURE);
  auto failed = wrap.string("AXTitle");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "AXTitle failed with AX error -25200");
  EXPECT_EQ(failed.error().os_status, pax::FAILURE);

  knob_status(token("AXCheckBox", "Wrap"), psa::TIMEOUT, pax::ILLEGAL_ARGUMENT);
  EXPECT_EQ(wrap.copy("AXRole").error().context, "Set AX messaging timeout failed with AX error -25201");
  EXPECT_EQ(wrap.actions().error().context, "Set AX messaging timeout failed with AX error -25201");
  EXPECT_FALSE(wrap.window_id()) << "never an error";
  ASSERT_TRUE(psa::clear_knob(NOTES, token("AXCheckBox", "Wrap"), psa::TIMEOUT));

  trust(false);
  for (auto result : {wrap.copy("AXRole").error(), wrap.actions().error(), wrap.settable("AXValue").error(),
                      wrap.perform("AXPress").error()}) {
    EXPECT_EQ(result.code, error::Code::PermissionDenied);
    EXPECT_EQ(result.context, "Accessibility permission is not granted");
  }
  trust(true);

  // Reads give up after 0.1 s.
  Ticker ticker(clock_, 1ms);
  ASSERT_TRUE(psa::set_behaviour(NOTES, {psa::Behaviour::Kind::Hung, {}}));
  const auto start = platform::clock::now();
  auto hung = wrap.copy("AXTitle");
  const auto spent = platform::clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().context, "AXTitle failed with AX error -25204");
  EXPECT_GE(spent, 100ms);
  EXPECT_LT(spent, 150ms) << "well below the platform's long default";
  EXPECT_FALSE(*wrap.settable("AXValue")) << "a failed settability read is false";
  EXPECT_TRUE(wrap.actions()->empty()) << "a failed action-name read is empty";
}

TEST_F(AxLive, ChildrenCountArrayEntries) {
  const Live wrap = live("AXCheckBox", "Wrap");
  const pax::Ref entries = pax::array({psa::element(NOTES, token("AXButton", "Save As")), pax::string("stray"),
                                       psa::element(NOTES, token("AXButton", "OK")), pax::Ref(),
                                       psa::element(NOTES, token("AXTextField", "Name"))});
  knob_value("AXCheckBox", "Wrap", "AXChildren", entries);
  const auto two = wrap.children_up_to("AXChildren", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u) << "the maximum counts entries, not elements";
  EXPECT_EQ(*Element::checked(two->front().ref()), element("AXButton", "Save As"));
  EXPECT_EQ(wrap.children_up_to("AXChildren", 100)->size(), 3u);
  EXPECT_EQ(*wrap.child_count("AXChildren"), 5u);
  EXPECT_TRUE(wrap.children_up_to("AXChildren", 0)->empty());
  EXPECT_EQ(*live("AXSheet").child_count("AXChildren"), 1u);
}

TEST_F(AxLive, ActionNames) {
  const Live wrap = live("AXCheckBox", "Wrap");
  EXPECT_EQ(*wrap.actions(), std::vector<std::string>{"AXPress"});

  std::vector<pax::Ref> many;
  for (int i = 0; i < 257; ++i) many.push_back(pax::string("AXAction" + std::to_string(i)));
  knob_value("AXCheckBox", "Wrap", std::string(psa::ACTIONS), pax::array(many));
  EXPECT_EQ(wrap.actions().error().context, "AX action names exceed 256 entries");
  EXPECT_EQ(wrap.actions().error().code, error::Code::TooLarge);
  many.pop_back();
  knob_value("AXCheckBox", "Wrap", std::string(psa::ACTIONS), pax::array(many));
  EXPECT_EQ(wrap.actions()->size(), 256u);

  knob_value("AXCheckBox", "Wrap", std::string(psa::ACTIONS),
             pax::array({pax::string("AXShowMenu"), pax::string("AXPress"), pax::number(std::int64_t{4}), pax::Ref(),
                         pax::string("AXPress")}));
  EXPECT_EQ(*wrap.actions(), (std::vector<std::string>{"AXPress", "AXShowMenu"}));

  knob_value("AXCheckBox", "Wrap", std::string(psa::ACTIONS), pax::array({pax::string(std::string(257, 'A'))}));
  EXPECT_EQ(wrap.actions().error().context, "AX action name exceeds 256 UTF-8 bytes");
  knob_value("AXCheckBox", "Wrap", std::string(psa::ACTIONS), pax::string("AXPress"));
  EXPECT_TRUE(wrap.actions()->empty());
}

TEST_F(AxLive, ActionsAndWrites) {
  const auto wrap_token = token("AXCheckBox", "Wrap");
  const Live wrap = live("AXCheckBox", "Wrap");
  ASSERT_TRUE(wrap.perform("AXPress"));
  EXPECT_EQ(*wrap.value("AXValue"), nlohmann::json(0.0));
  const auto journal = psa::journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().name, "AXPress");
  EXPECT_EQ(journal.back().token, wrap_token);

  // The action's own result, whatever happens to the element's time-out afterwards.
  psa::set_message_hook([&](const psa::Message& m) {
    if (m.call == "perform_action") knob_status(wrap_token, psa::TIMEOUT, pax::FAILURE);
  });
  EXPECT_TRUE(wrap.perform("AXPress"));
  psa::set_message_hook({});
  ASSERT_TRUE(psa::clear_knob(NOTES, wrap_token, psa::TIMEOUT));
  EXPECT_EQ(*wrap.value("AXValue"), nlohmann::json(1.0)) << "pressed again";

  const Live name = live("AXTextField", "Name");
  EXPECT_TRUE(*name.settable("AXValue"));
  EXPECT_FALSE(*name.settable("AXTitle"));
  ASSERT_TRUE(name.set_string("AXValue", "final"));
  EXPECT_EQ(*name.string("AXValue"), "final");
  auto refused = wrap.set_string("AXTitle", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, error::Code::AccessibilityFailed);
  EXPECT_TRUE(refused.error().context.starts_with("AXTitle failed with AX error ")) << refused.error().context;
  knob_status(token("AXTextField", "Name"), "AXFocused", pax::CANNOT_COMPLETE);
  EXPECT_EQ(name.set_bool("AXFocused", true).error().context, "AXFocused failed with AX error -25204");

  // Actions and writes wait up to 2 s for a hung application, then report its time-out status.
  Ticker ticker(clock_, 5ms);
  ASSERT_TRUE(psa::set_behaviour(NOTES, {psa::Behaviour::Kind::Hung, {}}));
  const auto start = platform::clock::now();
  auto hung = wrap.perform("AXPress");
  const auto spent = platform::clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().context, "AXPress failed with AX error -25204");
  EXPECT_EQ(hung.error().os_status, pax::CANNOT_COMPLETE);
  EXPECT_GE(spent, 2000ms);
  EXPECT_LT(spent, 3s) << "well below the platform's long default";
}

// A batch's stop scope: while it answers a stop, this thread's reads (a live element's, a walk's, a
// registration's) end unsent with its error; writes still go out, since each writer asks the stop
// itself; a lifted scope inside it reads again; another thread, and this one once the scope has
// ended, read as before.
TEST_F(AxLive, AStopScopeEndsOnlyThisThreadsReadsWhileItLives) {
  std::atomic<int> messages{0};
  psa::set_message_hook([&](const psa::Message&) { ++messages; });
  const Live name = live("AXTextField", "Name");
  const auto read = [&] { return name.string("AXValue"); };
  {
    const macos::ax::StopScope scope([]() -> Result<void> { return fail(error::Code::Stopped, "stopped here"); });
    auto cut = read();
    ASSERT_FALSE(cut);
    EXPECT_EQ(error::to_string(cut.error()), "Stopped: stopped here");
    auto walk = macos::ax::Walk::open(1500);
    EXPECT_EQ(walk.field(element("AXTextField", "Name"), "AXTitle").error().context, "stopped here");
    auto notes = macos::ax::Notifications::create(NOTES);
    ASSERT_TRUE(notes);
    static constexpr std::string_view NAMES[] = {"AXValueChanged"};
    const auto registered = macos::ax::watch_all(*notes, element("AXTextField", "Name"), NAMES, 100ms);
    EXPECT_TRUE(registered.cut);
    EXPECT_EQ(registered.added, 0u);
    EXPECT_EQ(messages.load(), 0) << "nothing reached the application";

    EXPECT_TRUE(name.set_string("AXValue", "written"));
    std::thread([&] { EXPECT_EQ(read().value_or(std::nullopt), "written"); }).join();
    {
      const auto lifted = macos::ax::StopScope::lifted();
      EXPECT_EQ(read().value_or(std::nullopt), "written");
    }
    EXPECT_FALSE(read()) << "the scope holds again once the lifted one ended";
  }
  EXPECT_EQ(read().value_or(std::nullopt), "written");
}

TEST_F(AxLive, HandlesAndWhereTheyStand) {
  auto app = Live::application(NOTES);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->pid(), NOTES);
  EXPECT_TRUE(Live::system_wide());

  // Relative to the window's origin.
  const Live save = live("AXButton", "Save As");
  EXPECT_EQ(**save.point_bounds(100, 80), (model::Bounds{10, 10, 80, 20}));
  EXPECT_FALSE(*live("AXTextField", "Name").point_bounds(0, 0)) << "no frame";
  EXPECT_EQ(save.window_id(), 1001u);
  EXPECT_EQ(live("AXButton", "OK").window_id(), 1002u);
  EXPECT_FALSE(live("AXMenuBarItem", "File").window_id());

  auto hit = app->element_at(120, 95);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*Element::checked(hit->ref()), element("AXButton", "Save As"));
  EXPECT_FALSE(app->element_at(-5000, -5000));

  // Without the private lookup no message is sent.
  psa::set_missing(pax::GET_WINDOW, true);
  macos::ax::reset_get_window();
  int messages = 0;
  psa::set_message_hook([&](const psa::Message&) { ++messages; });
  EXPECT_FALSE(save.window_id());
  EXPECT_EQ(messages, 0);

  ASSERT_TRUE(psa::set_app_knobs(NOTES, {.no_application_element = true}));
  auto none = Live::application(NOTES);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().context, "AX application creation returned null");
}

class AxValidate : public AxLive {
 protected:
  // A ledger holding the named elements, each under the one before it unless `root`.
  void hold(NodeId id, const Element& e, std::optional<NodeId> parent) {
    model::Node node;
    node.id = id;
    node.parent_id = parent;
    ledger->entries.insert_or_assign(id, macos::ax::Entry{node, e, 1});
    ledger->elements.insert_or_assign(e, id);
  }
  Result<void> validate(const Element& e, const model::Surface& surface) const {
    return Live::of(e).validate(surface, *ledger);
  }
  void TearDown() override {
    ledger.reset();
    AxLive::TearDown();
  }
  std::shared_ptr<Elements> ledger = std::make_shared<Elements>();
};

TEST_F(AxValidate, ElementsUnderTheObservedWindow) {
  const Element win = window(1001);
  const Element sheet = element("AXSheet");
  const Element ok = element("AXButton", "OK");
  hold(1, win, std::nullopt);
  hold(2, sheet, 1);
  hold(3, ok, 2);
  EXPECT_TRUE(validate(ok, target(1001))) << "button, sheet, window";
  EXPECT_TRUE(validate(win, target(1001)));

  auto elsewhere = validate(ok, target(1003));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code, error::Code::StaleRef);
  EXPECT_EQ(elsewhere.error().context, "AX element is no longer attached to the observed target");

  // A chain through an element the observation did not know.
  ledger->elements.erase(sheet);
  EXPECT_EQ(validate(ok, target(1001)).error().context, "AX element is no longer attached to the observed target");
  ledger->elements.insert_or_assign(sheet, 2);

  psa::set_missing(pax::GET_WINDOW, true);
  macos::ax::reset_get_window();
  auto unsupported = validate(ok, target(1001));
  EXPECT_EQ(unsupported.error().code, error::Code::Unsupported);
  EXPECT_EQ(unsupported.error().context, "Exact AX window lookup is unavailable");
  psa::set_missing(pax::GET_WINDOW, false);
  macos::ax::reset_get_window();

  // An element that no longer exists fails with its first read's error.
  ASSERT_TRUE(psa::destroy(NOTES, token("AXButton", "OK")));
  auto gone = validate(ok, target(1001));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, error::Code::AccessibilityFailed);
  EXPECT_EQ(gone.error().os_status, pax::INVALID_UI_ELEMENT);

  OtherLedger other;
  auto unavailable = Live::of(win).validate(target(1001), other);
  EXPECT_EQ(unavailable.error().code, error::Code::StaleRef);
  EXPECT_EQ(unavailable.error().context, "AX element ledger is unavailable");
}

TEST_F(AxValidate, MenuItemsThroughTheApplicationsMenuBar) {
  const auto app = *Element::checked(pax::create_application(NOTES));
  auto bar = Live::of(app).element("AXMenuBar");
  ASSERT_TRUE(bar && *bar);
  const Element menu_bar = *Element::checked((*bar)->ref());
  const Element item = element("AXMenuBarItem", "File");
  const Element menu = element("AXMenu");
  const Element save = element("AXMenuItem", "Save");
  hold(1, menu_bar, std::nullopt);
  hold(2, item, 1);
  hold(3, menu, 2);
  hold(4, save, 3);
  EXPECT_TRUE(validate(save, target(1001)));
  EXPECT_FALSE(validate(save, model::Surface::window(model::Target{NOTES + 1, 1, 1001, {}})))
      << "another application's menu bar";
}

TEST_F(AxValidate, OnTheScreenARootOfTheObservationAttaches) {
  const Element win = window(1001);
  const Element save = element("AXButton", "Save As");
  hold(5, win, std::nullopt);
  hold(6, save, 5);
  EXPECT_TRUE(validate(save, model::Surface::screen()));
  // The same window as an inner node is no anchor: the climb goes on to the unknown application.
  hold(5, win, 4);
  EXPECT_EQ(validate(save, model::Surface::screen()).error().context,
            "AX element is no longer attached to the observed target");
}

TEST_F(AxValidate, HostileChainsAndApplications) {
  const Element win = window(1001);
  const Element save = element("AXButton", "Save As");
  hold(1, win, std::nullopt);
  hold(2, save, 1);

  // A parent chain that loops on itself is given up after 65 elements.
  psa::Knob self;
  self.value = psa::element(NOTES, token("AXButton", "Save As"));
  ASSERT_TRUE(psa::set_knob(NOTES, token("AXButton", "Save As"), "AXParent", self));
  int batches = 0;
  psa::set_message_hook([&](const psa::Message& m) { batches += m.call == "copy_multiple_attribute_values"; });
  EXPECT_EQ(validate(save, target(1001)).error().context, "AX element is no longer attached to the observed target");
  EXPECT_EQ(batches, 65);
  psa::set_message_hook({});
  ASSERT_TRUE(psa::clear_knob(NOTES, token("AXButton", "Save As"), "AXParent"));

  // A role that is not text is no role; a parent that is not an element is an error.
  knob_value("AXButton", "Save As", "AXRole", pax::number(std::int64_t{7}));
  EXPECT_EQ(validate(save, target(1001)).error().code, error::Code::StaleRef);
  ASSERT_TRUE(psa::clear_knob(NOTES, token("AXButton", "Save As"), "AXRole"));
  knob_value("AXButton", "Save As", "AXParent", pax::string("window"));
  EXPECT_EQ(validate(save, target(1001)).error().context, "AX attribute contained a non-element object");
  ASSERT_TRUE(psa::clear_knob(NOTES, token("AXButton", "Save As"), "AXParent"));

  // The permission goes during the climb.
  psa::set_message_hook([](const psa::Message& m) {
    if (m.call == "get_window") trust(false);
  });
  EXPECT_EQ(validate(save, target(1001)).error().code, error::Code::PermissionDenied);
  psa::set_message_hook({});
  trust(true);

  // A slow application: the check gives up at its own limit of 1.5 s.
  Ticker ticker(clock_, 5ms);
  ASSERT_TRUE(psa::set_behaviour(NOTES, {psa::Behaviour::Kind::Slow, 90ms}));
  int messages = 0;
  psa::set_message_hook([&](const psa::Message&) { ++messages; });
  ASSERT_TRUE(psa::set_knob(NOTES, token("AXButton", "Save As"), "AXParent", self));
  auto slow = validate(save, target(1001));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code, error::Code::Timeout);
  EXPECT_EQ(slow.error().context, "AX lookup and walk exceeded 1500 ms");
  EXPECT_LE(messages, 17);
}

}  // namespace
