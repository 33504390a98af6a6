// Focus records and the primer pair make a window key inside its application, the application
// tells its observers, and the keyboard knobs bend that as modal dialogs and odd applications do.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "../sim/ax/state.h"
#include "platform/ax.h"
#include "platform/events.h"
#include "platform/run_loop.h"
#include "platform/scene.h"
#include "platform/sim_control.h"
#include "platform/skylight.h"
#include "platform/world.h"
#include "support/world_lookup.h"

namespace platform {
namespace {

namespace sky = platform::skylight;
namespace pax = platform::ax;
namespace pe = platform::events;
using nlohmann::json;
using testing::pid_of;

constexpr const char* SCENE = R"({
  "displays": [{"id": 1, "bounds": [0, 0, 1440, 900], "main": true}],
  "applications": [
    {"name": "Person", "bundle_id": "com.example.person"},
    {"name": "Editor", "bundle_id": "com.example.editor"}],
  "windows": [
    {"owner": "com.example.person", "number": 2001, "title": "Mine", "bounds": [0, 24, 800, 600]},
    {"owner": "com.example.editor", "number": 2002, "title": "First", "bounds": [100, 100, 600, 400],
     "tree": {"children": [{"role": "AXTextArea", "value": "one", "frame": [110, 130, 500, 300], "focused": true,
                            "settable": ["AXValue"]}]}},
    {"owner": "com.example.editor", "number": 2003, "title": "Second", "bounds": [300, 200, 600, 400],
     "tree": {"children": [{"role": "AXCheckBox", "title": "Box", "value": 0, "frame": [300, 200, 600, 400],
                            "actions": ["AXPress"]}]}},
    {"owner": "com.example.editor", "number": 2004, "title": "Dialog", "bounds": [350, 250, 300, 200]}],
  "front": "com.example.person"
})";

constexpr std::string_view MODE = "test.focus";

json ask(const json& request) { return json::parse(sim::control::answer(request.dump())); }

class Focus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = scene::parse(SCENE, "focus");
    ASSERT_TRUE(w) << w.error();
    world::install(std::move(*w));
    editor_ = pid_of("com.example.editor");
    ASSERT_EQ(pax::observer_create(editor_, &heard, observer_), pax::SUCCESS);
    RunLoop::current().add_source(pax::observer_get_run_loop_source(observer_), MODE);
    for (const char* name : {"AXFocusedWindowChanged", "AXApplicationDeactivated", "AXValueChanged"})
      ASSERT_EQ(pax::observer_add_notification(observer_, pax::create_application(editor_), name, &log_), pax::SUCCESS);
  }
  void TearDown() override {
    RunLoop::current().remove_source(pax::observer_get_run_loop_source(observer_), MODE);
    observer_.reset();
    world::reset();
  }

  static void heard(pax::Observer&, const pax::Ref& element, std::string_view name, void* context) {
    auto at = sim::ax::identity(element);
    static_cast<std::vector<std::pair<std::string, sim::ax::Token>>*>(context)->emplace_back(std::string(name),
                                                                                             at ? at->second : 0);
  }
  // What the application posted since the last look.
  std::vector<std::pair<std::string, sim::ax::Token>> notes() {
    RunLoop::current().run_in_mode(MODE, 0, false);
    return std::exchange(log_, {});
  }

  void record(WindowNumber window, bool focus) const {
    std::array<std::uint8_t, sky::FOCUS_RECORD_BYTES> r{};
    r[0x04] = 0xF8;
    r[0x08] = 0x0D;
    std::memcpy(&r[0x3C], &window, 4);
    r[0x8A] = focus ? 1 : 2;
    sky::ProcessSerialNumber psn;
    ASSERT_EQ(reinterpret_cast<sky::GetProcessForPid>(sky::symbol(sky::GET_PROCESS_FOR_PID))(editor_, &psn), 0);
    ASSERT_EQ(reinterpret_cast<sky::PostEventRecordTo>(sky::symbol(sky::POST_EVENT_RECORD_TO))(&psn, r.data()), 0);
  }
  // A left down and up addressed to the window at a window-local point.
  void press(WindowNumber window, pe::Point local, std::int64_t click_state) const {
    const auto post = reinterpret_cast<sky::PostToPid>(sky::symbol(sky::POST_TO_PID));
    const auto origin = world::read([&](const world::World& w) { return world::find_window(w, window)->bounds; });
    for (auto t : {pe::type::LEFT_MOUSE_DOWN, pe::type::LEFT_MOUSE_UP}) {
      auto e = pe::create_mouse(nullptr, t, {origin.x + local.x, origin.y + local.y}, pe::MouseButton::Left);
      e->fields[pe::field::MOUSE_CLICK_STATE] = click_state;
      e->window_server_fields[sky::FIELD_WINDOW] = window;
      e->window_location = local;
      post(editor_, e.get());
    }
  }
  void primer(WindowNumber window) const { press(window, {-10000, -10000}, 0); }

  std::optional<WindowNumber> key() const { return sim::ax::focused_window(editor_); }
  sim::ax::Token element_of(WindowNumber window) const { return *sim::ax::window_element(window); }
  // The person's side of the desktop, which no focus record may change.
  json persons() const {
    auto w = ask({{"op", "world"}})["ok"];
    return {w["pointer"], w["front"], w["key_window"], w["windows"], w["held"]};
  }

  pid_t editor_ = 0;
  pax::ObserverRef observer_;
  std::vector<std::pair<std::string, sim::ax::Token>> log_;
};

using Notes = std::vector<std::pair<std::string, sim::ax::Token>>;

TEST_F(Focus, ARecordAndThePrimerMakeAWindowKeyInsideItsApplication) {
  const auto before = persons();
  ASSERT_EQ(key(), 2002u);

  record(2003, true);  // alone it selects the window, nothing more
  EXPECT_EQ(key(), 2002u);
  primer(2003);
  EXPECT_EQ(key(), 2003u);
  EXPECT_EQ(notes(), (Notes{{"AXFocusedWindowChanged", element_of(2003)}}));
  // The primer lands outside the window: the checkbox filling it was not pressed.
  EXPECT_EQ(ask({{"op", "tree"}, {"window", 2003}})["ok"]["children"][0]["value"], 0);

  record(2003, true);  // already key: nothing changes, nothing is posted
  primer(2003);
  EXPECT_EQ(notes(), Notes{});

  // A defocus record: the application says it gave up the keyboard, and its key window resigns.
  record(2003, false);
  EXPECT_EQ(key(), std::nullopt);
  EXPECT_EQ(notes(), (Notes{{"AXApplicationDeactivated", sim::ax::APP}, {"AXFocusedWindowChanged", sim::ax::APP}}));
  // The window that resigned takes the keyboard back with a focus record of its own.
  record(2003, true);
  EXPECT_EQ(key(), 2003u);
  EXPECT_EQ(notes(), (Notes{{"AXFocusedWindowChanged", element_of(2003)}}));

  // A focus record waits for a press into its own window; one into another window drops it.
  record(2002, true);
  primer(2003);
  primer(2002);
  EXPECT_EQ(key(), 2003u);

  EXPECT_EQ(persons(), before);
}

TEST_F(Focus, KnobsForModalDialogsSilentAndOddApplications) {
  auto knobs = [&](auto change) {
    sim::ax::AppKnobs k;
    change(k);
    ASSERT_TRUE(sim::ax::set_app_knobs(editor_, k));
    notes();  // what the change itself posted
  };
  // A modal dialog keeps the keyboard: asked to make another window key, nothing changes.
  knobs([](sim::ax::AppKnobs& k) { k.modal_window = 2004; });
  EXPECT_EQ(key(), 2004u);
  record(2003, true);
  primer(2003);
  EXPECT_EQ(key(), 2004u);
  EXPECT_EQ(notes(), Notes{});

  // No deactivation notice.
  knobs([](sim::ax::AppKnobs& k) { k.posts_deactivation = false; });
  record(2002, false);
  EXPECT_EQ(notes(), Notes{});

  // No key window reported, though keys still reach one.
  knobs([](sim::ax::AppKnobs& k) { k.reports_key_window = false; });
  pax::Ref out;
  for (const char* name : {"AXFocusedWindow", "AXMainWindow"})
    EXPECT_EQ(pax::copy_attribute_value(pax::create_application(editor_), name, out), pax::NO_VALUE) << name;
  record(2002, true);
  primer(2002);
  EXPECT_EQ(key(), 2002u);

  // The accessibility insert is taken and does nothing.
  knobs([](sim::ax::AppKnobs& k) { k.takes_selected_text = false; });
  const auto area = sim::ax::element(editor_, *sim::ax::find(editor_, "AXTextArea"));
  EXPECT_EQ(pax::set_attribute_value(area, "AXSelectedText", pax::string("two")), pax::SUCCESS);
  pax::copy_attribute_value(area, "AXValue", out);
  EXPECT_EQ(pax::string_utf8(out), "one");
  EXPECT_EQ(notes(), Notes{});
}

// A sheet drawn by a service process for the application: keys reach its field only through the
// service, and the responsibility call names the application.
TEST_F(Focus, AServicesSheetTakesKeysPostedToTheService) {
  struct Case {
    const char* name;
    sim::ax::ServiceSheetOptions options;
    bool to_service_lands;
  };
  const Case cases[] = {
      {"service over the application's sheet window", {}, true},
      {"service owning the sheet's window", {.hosted = true}, true},
      {"unrelated process owning the sheet's window", {.bundle_id = "com.example.other", .responsible = false, .hosted = true},
       false},
  };
  const auto responsible = reinterpret_cast<sky::ResponsiblePid>(sky::symbol(sky::RESPONSIBLE_PID));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world::install(*scene::parse(SCENE, "focus"));
    const auto sheet = sim::ax::add_service_sheet(editor_, 2002, c.options);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(key(), sheet->sheet_window);  // the sheet takes the keyboard of its window
    EXPECT_EQ(responsible(sheet->service), c.options.responsible ? editor_ : sheet->service);
    const auto frames = world::read([&](const world::World& w) {
      return std::pair{world::find_window(w, sheet->sheet_window)->bounds, world::find_window(w, sheet->service_window)->bounds};
    });
    EXPECT_EQ(frames.first, frames.second);

    const auto post = reinterpret_cast<sky::PostToPid>(sky::symbol(sky::POST_TO_PID));
    const auto type = [&](pid_t to, std::u16string_view text) {
      for (bool down : {true, false}) {
        auto e = pe::create_keyboard(nullptr, 0, down);
        pe::set_unicode_string(*e, text);
        auto* message = reinterpret_cast<sky::MessageWithEventRecord>(sky::symbol(sky::MSG_SEND))(
            sky::class_named(sky::AUTHENTICATION_CLASS), sky::register_selector(sky::AUTHENTICATION_SELECTOR),
            reinterpret_cast<sky::RecordPointer>(sky::symbol(sky::RECORD_POINTER))(e.get()), to, 0);
        reinterpret_cast<sky::SetAuthenticationMessage>(sky::symbol(sky::SET_AUTHENTICATION_MESSAGE))(e.get(), message);
        post(to, e.get());
      }
    };
    type(editor_, u"a");
    type(sheet->service, u"b");
    const auto field = sim::ax::element(editor_, sheet->field);
    pax::Ref out;
    pax::copy_attribute_value(field, "AXValue", out);
    EXPECT_EQ(pax::string_utf8(out), c.to_service_lands ? "b" : "");
    // The application's own window behind the sheet got nothing either.
    pax::copy_attribute_value(sim::ax::element(editor_, *sim::ax::find(editor_, "AXTextArea")), "AXValue", out);
    EXPECT_EQ(pax::string_utf8(out), "one");
  }
}

}  // namespace
}  // namespace platform
