#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "macos/ax/windows.h"
#include "macos/presence/arrange.h"
#include "platform/faults.h"
#include "platform/process.h"
#include "platform/window_server.h"
#include "platform/world.h"

namespace {

using nlohmann::json;
namespace windows = macos::windows;
namespace world = platform::world;
namespace faults = platform::faults;
namespace key = platform::window_server::key;

constexpr pid_t MAIL = world::SIM_PID_BASE + 1;
constexpr pid_t NOTES = world::SIM_PID_BASE + 2;
constexpr std::int64_t MAIL_STARTED = 1'700'000'000'123;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

world::Window window(platform::WindowNumber number, pid_t owner, platform::Rect bounds, json overrides = nullptr) {
  world::Window w;
  w.number = number;
  w.owner = owner;
  w.bounds = bounds;
  w.title = "window " + std::to_string(number);
  w.overrides = std::move(overrides);
  return w;
}

world::Process process(pid_t pid, std::string name, std::int64_t started) {
  world::Process p;
  p.pid = pid;
  p.name = std::move(name);
  p.started_ms = started;
  return p;
}

// Two displays side by side, two applications, and the windows a test adds, front to back.
world::World desk(std::vector<world::Window> windows) {
  world::World w;
  world::Display main;
  main.id = 1;
  main.bounds = {0, 0, 1440, 900};
  main.main = true;
  world::Display side;
  side.id = 2;
  side.bounds = {1440, 0, 1920, 1080};
  w.displays = {main, side};
  w.processes = {process(MAIL, "Mail", MAIL_STARTED), process(NOTES, "Notes", 1'700'000'500'000)};
  w.front = NOTES;
  w.windows = std::move(windows);
  return w;
}

model::Target target(pid_t pid, std::int64_t started, std::uint32_t number, model::Bounds bounds) {
  return model::Target{pid, started, number, bounds};
}

template <typename T>
std::vector<std::uint32_t> numbers(const std::vector<T>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& w : list) out.push_back(w.number);
  return out;
}

void expect_error(const error::Error& e, error::Code code, std::string_view context) {
  EXPECT_EQ(e.code, code) << error::to_string(e);
  EXPECT_EQ(e.context, context);
}

class Windows : public ::testing::Test {
 protected:
  void TearDown() override {
    faults::reset();
    world::reset();
  }
};

// ---- readers of one entry ----------------------------------------------------------------------

TEST(WindowEntry, ReadersTakeOnlyExactNumbers) {
  struct Case {
    json value;  // null: the key is missing
    std::optional<std::int64_t> integer;
    std::optional<double> number;
    std::optional<bool> flag;
  };
  const auto big = std::int64_t{1} << 53;
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt, std::nullopt},
      {5, 5, 5.0, true},
      {-5, -5, -5.0, true},
      {0, 0, 0.0, false},
      {5.0, 5, 5.0, true},
      {-0.0, 0, -0.0, false},
      {5.5, std::nullopt, 5.5, std::nullopt},
      {NaN, std::nullopt, std::nullopt, std::nullopt},  // NaN: see below, never equal
      {INF, std::nullopt, INF, std::nullopt},
      {"5", std::nullopt, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt, true},
      {false, std::nullopt, std::nullopt, false},
      {json::array({1}), std::nullopt, std::nullopt, std::nullopt},
      {json{{"X", 1}}, std::nullopt, std::nullopt, std::nullopt},
      {big + 1, big + 1, std::nullopt, true},  // a double cannot hold 2^53 + 1
      {big, big, static_cast<double>(big), true},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), std::nullopt, true},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0,
       true},
      {std::uint64_t{1} << 63, std::nullopt, 9223372036854775808.0, true},
      {9223372036854775808.0, std::nullopt, 9223372036854775808.0, std::nullopt},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json entry = {{"other", 1}};
    if (!c.value.is_null()) entry["k"] = c.value;
    EXPECT_EQ(windows::integer(entry, "k"), c.integer);
    EXPECT_EQ(windows::flag(entry, "k"), c.flag);
    auto n = windows::number(entry, "k");
    if (c.value.is_number_float() && std::isnan(c.value.get<double>())) {
      ASSERT_TRUE(n);  // a NaN is a number: `rect` is what refuses it
      EXPECT_TRUE(std::isnan(*n));
    } else {
      EXPECT_EQ(n, c.number);
    }
  }
  EXPECT_EQ(windows::dictionary_value(json::array({1}), "k"), nullptr);
  EXPECT_EQ(windows::dictionary_value(json{{"k", 3}}, "k")->get<int>(), 3);
}

TEST(WindowEntry, RectNeedsFourFiniteNumbersAndAPositiveSize) {
  struct Case {
    json bounds;  // null: no bounds key
    std::optional<model::Bounds> rect;
  };
  const json whole = {{"X", -10}, {"Y", 25.5}, {"Width", 800}, {"Height", 600}};
  auto with = [&](const char* k, json v) {
    json b = whole;
    if (v.is_null()) {
      b.erase(k);
    } else {
      b[k] = std::move(v);
    }
    return b;
  };
  const Case cases[] = {
      {whole, model::Bounds{-10, 25.5, 800, 600}},
      {nullptr, std::nullopt},
      {"0,0,800,600", std::nullopt},
      {json::array({0, 0, 800, 600}), std::nullopt},
      {with("Height", nullptr), std::nullopt},
      {with("Width", 0), std::nullopt},
      {with("Height", -1), std::nullopt},
      {with("Width", 0.25), model::Bounds{-10, 25.5, 0.25, 600}},
      {with("X", NaN), std::nullopt},
      {with("Width", INF), std::nullopt},
      {with("Y", "25"), std::nullopt},
      {with("X", (std::int64_t{1} << 53) + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds.dump());
    json entry = json::object();
    if (!c.bounds.is_null()) entry[key::BOUNDS] = c.bounds;
    EXPECT_EQ(windows::rect(entry), c.rect);
  }
}

TEST(WindowEntry, EntriesKeepOnlyDictionaries) {
  const json list = json::parse(R"([42, null, {"a": 1}, "x", [], {}])");
  auto found = windows::entries(list);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(*found[0], (json{{"a", 1}}));
  EXPECT_EQ(*found[1], json::object());
  EXPECT_TRUE(windows::entries(json::object()).empty());
}

TEST(WindowTitle, CutOnACharacterWithinTheLimitAndLossBytesForNonUtf8) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  std::string long_title(4094, 'a');
  EXPECT_EQ(windows::bounded_title(long_title + euro), long_title);
  EXPECT_EQ(windows::bounded_title(std::string(4095, 'a') + "bc"), std::string(4095, 'a') + "b");
  EXPECT_EQ(windows::bounded_title(std::string(4093, 'a') + euro + "z"), std::string(4093, 'a') + euro);
  EXPECT_EQ(windows::bounded_title("Caf\xC3\xA9 \xF0\x9F\x98\x80"), "Caf\xC3\xA9 \xF0\x9F\x98\x80");
  // A stray continuation byte, an overlong slash, a surrogate and a sequence cut short.
  EXPECT_EQ(windows::bounded_title("a\x80" "b\xC0\xAF" "c\xED\xA0\x80" "d\xE2\x82"), "a?b??c???d??");
}

// ---- lists -------------------------------------------------------------------------------------

TEST_F(Windows, ListsFilterEntriesAsThePlatformGivesThem) {
  const pid_t self = ::getpid();
  const json bad_bounds = {{key::BOUNDS, {{"X", 0}, {"Y", 0}, {"Width", NaN}, {"Height", 100}}}};
  struct Case {
    world::Window window;
    bool on_screen;
    bool stacked;
  };
  const Case cases[] = {
      {window(101, MAIL, {0, 0, 40, 40}), true, true},
      {window(102, MAIL, {0, 0, 39.9, 100}), false, true},
      {window(103, MAIL, {0, 0, 100, 100}, {{key::ALPHA, 0}}), false, false},
      {window(104, MAIL, {0, 0, 100, 100}, {{key::ALPHA, -0.5}}), false, false},
      {window(105, MAIL, {0, 0, 100, 100}, {{key::ALPHA, nullptr}}), true, true},
      {window(106, MAIL, {0, 0, 100, 100}, {{key::ALPHA, "0"}}), true, true},
      {window(107, MAIL, {0, 0, 100, 100}, {{key::NUMBER, 0}}), false, true},
      {window(108, MAIL, {0, 0, 100, 100}, {{key::NUMBER, 4294967296}}), false, false},
      {window(109, MAIL, {0, 0, 100, 100}, {{key::NUMBER, 109.5}}), false, false},
      {window(110, MAIL, {0, 0, 100, 100}, {{key::NUMBER, 110.0}}), true, true},
      {window(111, self, {0, 0, 100, 100}), false, false},
      {window(112, MAIL, {0, 0, 100, 100}, {{key::OWNER_PID, "not a number"}}), false, false},
      {window(113, MAIL, {0, 0, 100, 100}, {{key::OWNER_PID, std::int64_t{1} << 40}}), false, false},
      {window(114, MAIL, {0, 0, 100, 100}, {{key::OWNER_PID, 0}}), false, true},
      {window(115, MAIL, {0, 0, 100, 100}, {{key::OWNER_PID, nullptr}}), false, false},
      {window(116, MAIL, {0, 0, 100, 100}, {{key::LAYER, nullptr}}), false, false},
      {window(117, MAIL, {0, 0, 100, 100}, {{key::LAYER, 0.0}}), true, true},
      {window(118, MAIL, {0, 0, 100, 100}, {{key::LAYER, 3}}), false, true},
      {window(119, MAIL, {0, 0, 100, 100}, bad_bounds), false, false},
      {window(120, MAIL, {0, 0, 100, 100}, 42), false, false},
  };
  std::vector<world::Window> all;
  std::vector<std::uint32_t> listed;
  std::vector<std::uint32_t> stacked;
  for (const auto& c : cases) {
    all.push_back(c.window);
    if (c.on_screen) listed.push_back(c.window.number);
    if (c.stacked) stacked.push_back(c.window.number == 107 ? 0 : c.window.number);
  }
  world::install(desk(all));

  auto on_screen = windows::on_screen();
  ASSERT_TRUE(on_screen) << error::to_string(on_screen.error());
  EXPECT_EQ(numbers(*on_screen), listed);
  auto stack = windows::stack();
  ASSERT_TRUE(stack) << error::to_string(stack.error());
  EXPECT_EQ(numbers(*stack), stacked);
  // The frames of all windows keep the server's own, and read layer 0 and bounds like the rest.
  auto frames = numbers(windows::all_frames());
  EXPECT_NE(std::find(frames.begin(), frames.end(), 111u), frames.end());
  EXPECT_EQ(std::find(frames.begin(), frames.end(), 118u), frames.end());
  EXPECT_EQ(std::find(frames.begin(), frames.end(), 119u), frames.end());
}

TEST_F(Windows, OnScreenRecordsAndStackRecords) {
  const std::string euro = "\xE2\x82\xAC";
  auto w = desk({window(201, MAIL, {10, 20, 300, 200}),
                 window(202, NOTES, {50, 60, 400, 300}, {{key::NAME, std::string(4094, 'n') + euro}}),
                 window(203, NOTES, {0, 0, 100, 100}, {{key::NAME, 7}, {key::SHARING_STATE, 0}}),
                 window(204, NOTES, {0, 0, 100, 100}, {{key::SHARING_STATE, "none"}}),
                 window(205, NOTES, {0, 0, 100, 100}, {{key::LAYER, -7}})});
  w.windows[0].sharing.reset();
  world::install(w);

  auto listed = windows::on_screen();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0], (windows::WindowInfo{"window 201", {10, 20, 300, 200}, MAIL, 201}));
  EXPECT_EQ((*listed)[1].title, std::string(4094, 'n'));
  EXPECT_EQ((*listed)[2].title, std::nullopt);

  auto stack = windows::stack();
  ASSERT_TRUE(stack);
  ASSERT_EQ(stack->size(), 5u);
  EXPECT_EQ((*stack)[0], (windows::Stacked{0, {10, 20, 300, 200}, MAIL, 201, true}));  // unreported
  EXPECT_FALSE((*stack)[1].sharing);                                                    // read only
  EXPECT_TRUE((*stack)[2].sharing);                                                     // none
  EXPECT_TRUE((*stack)[3].sharing);                                                     // not a number
  EXPECT_EQ((*stack)[4].layer, -7);

  // Without the screen-recording permission the window server names no window.
  world::change([](world::World& w) { w.permissions.screen_recording = false; });
  EXPECT_EQ(windows::on_screen()->at(0).title, std::nullopt);
}

TEST_F(Windows, ListFailuresAndTheEntryLimit) {
  std::vector<world::Window> many;
  for (std::uint32_t n = 1; n <= 5000; ++n) many.push_back(window(n, MAIL, {0, 0, 100, 100}));
  world::install(desk(many));
  EXPECT_EQ(windows::on_screen()->size(), 5000u);
  EXPECT_EQ(windows::all_frames().size(), 5000u);

  world::change([](world::World& w) { w.windows.push_back(window(5001, NOTES, {0, 0, 100, 100})); });
  expect_error(windows::on_screen().error(), error::Code::TooLarge, windows::TOO_MANY);
  expect_error(windows::stack().error(), error::Code::TooLarge, windows::TOO_MANY);
  expect_error(windows::screen_windows().error(), error::Code::TooLarge, windows::TOO_MANY);
  EXPECT_TRUE(windows::all_frames().empty());

  world::install(desk({window(1, MAIL, {0, 0, 100, 100})}));
  faults::Scoped no_list("window_list", faults::Fault::fail(-1));
  expect_error(windows::window_list().error(), error::Code::Internal, windows::NO_LIST);
  expect_error(windows::stack().error(), error::Code::Internal, windows::NO_LIST);
  expect_error(windows::current_window(target(MAIL, MAIL_STARTED, 1, {0, 0, 100, 100})).error(),
               error::Code::Internal, windows::NO_LIST);
  EXPECT_TRUE(windows::all_frames().empty());
  EXPECT_FALSE(windows::sole_window(MAIL, 1));
  EXPECT_FALSE(windows::twin_of(1, std::vector<std::uint32_t>{1}));
}

TEST_F(Windows, ScreenWindowsOverlapTheMainDisplay) {
  world::install(desk({window(301, MAIL, {100, 100, 200, 200}),
                       window(302, MAIL, {1440, 0, 200, 200}),    // touches the edge: no area shared
                       window(303, MAIL, {1439.5, 0, 200, 200}),  // half a point on the main display
                       window(304, MAIL, {-200, -200, 200.5, 200.5})}));
  EXPECT_EQ(windows::main_display(), (model::Bounds{0, 0, 1440, 900}));
  auto seen = windows::screen_windows();
  ASSERT_TRUE(seen);
  EXPECT_EQ(numbers(*seen), (std::vector<std::uint32_t>{301, 303, 304}));
}

// ---- targets -----------------------------------------------------------------------------------

TEST(ProcessStart, WholeRecordsOnlyAndNoOverflow) {
  using platform::process::BsdInfo;
  constexpr std::uint64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    BsdInfo info;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {{136, 1'700'000'000, 123'999}, 1'700'000'000'123},
      {{135, 1'700'000'000, 0}, std::nullopt},
      {{0, 1'700'000'000, 0}, std::nullopt},
      {{-1, 1'700'000'000, 0}, std::nullopt},
      {{136, std::uint64_t(-1), 0}, std::nullopt},                  // reads as -1
      {{136, 1'700'000'000, std::uint64_t(-1000)}, std::nullopt},  // reads as -1000
      {{136, MAX / 1000 + 1, 0}, std::nullopt},                      // seconds x 1000 overflows
      {{136, MAX / 1000, 999'000}, std::nullopt},                    // the sum overflows
      {{136, MAX / 1000, 807'999}, std::int64_t(MAX)},
      {{136, 0, 999}, std::nullopt},                                 // 0 ms is no start time
      {{136, 0, 1000}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.info.bytes << " " << c.info.start_seconds << " " << c.info.start_microseconds);
    EXPECT_EQ(windows::started_ms(c.info), c.ms);
  }
}

TEST_F(Windows, ProcessStartFromTheBsdRecord) {
  auto w = desk({});
  w.processes.push_back(process(NOTES + 1, "Old", -5000));  // before the epoch
  w.processes.push_back(process(NOTES + 2, "Gone", 1'700'000'000'000));
  w.processes.back().terminated = true;
  world::install(w);
  EXPECT_EQ(windows::process_started_at_ms(MAIL), MAIL_STARTED);
  EXPECT_EQ(windows::process_started_at_ms(NOTES + 1), std::nullopt);
  EXPECT_EQ(windows::process_started_at_ms(NOTES + 2), std::nullopt);
  EXPECT_EQ(windows::process_started_at_ms(world::SIM_PID_BASE + 999), std::nullopt);
  // A process of this machine, this one included, is none of the simulated Mac's.
  EXPECT_EQ(windows::process_started_at_ms(::getpid()), std::nullopt);
  EXPECT_EQ(windows::process_started_at_ms(::getppid()), std::nullopt);

  {
    faults::Scoped failed("bsd_info", faults::Fault::fail(0));
    EXPECT_EQ(platform::process::bsd_info(MAIL).bytes, 0);
    EXPECT_EQ(windows::process_started_at_ms(MAIL), std::nullopt);
  }
  {
    faults::Scoped short_record("bsd_info", faults::Fault::fail(96));
    EXPECT_EQ(platform::process::bsd_info(MAIL).bytes, 96);
    EXPECT_EQ(windows::process_started_at_ms(MAIL), std::nullopt);
  }
  EXPECT_EQ(windows::process_started_at_ms(MAIL), MAIL_STARTED);
}

class Targets : public Windows {
 protected:
  void SetUp() override {
    auto w = desk({window(401, MAIL, {100, 100, 800, 600}), window(402, NOTES, {0, 0, 500, 400})});
    w.windows.push_back(window(403, MAIL, {50, 50, 300, 300}));
    w.windows.back().on_screen = false;  // ordered out
    world::install(w);
  }
  static void move_to(std::uint32_t number, platform::Rect bounds) {
    world::change([&](world::World& w) { world::set_bounds(w, number, bounds); });
  }
  static model::Surface mail(model::Bounds bounds = {100, 100, 800, 600}, std::int64_t started = MAIL_STARTED,
                             std::uint32_t number = 401) {
    return model::Surface::window(target(MAIL, started, number, bounds));
  }
};

TEST_F(Targets, CurrentWindowIsTheLiveWindow) {
  auto live = windows::current_window(*mail().target());
  ASSERT_TRUE(live);
  EXPECT_EQ(*live, *mail().target());
  move_to(401, {130, 140, 800, 600});
  EXPECT_EQ(windows::current_window(*mail().target())->bounds, (model::Bounds{130, 140, 800, 600}));

  struct Case {
    model::Surface surface;
    std::string_view context;
  };
  const Case cases[] = {
      {mail({}, MAIL_STARTED, 403), windows::WINDOW_GONE},  // not on screen
      {mail({}, MAIL_STARTED, 402), windows::WINDOW_GONE},  // another process's window
      {mail({}, MAIL_STARTED, 999), windows::WINDOW_GONE},
  };
  for (const auto& c : cases) {
    auto gone = windows::current_window(*c.surface.target());
    ASSERT_FALSE(gone);
    expect_error(gone.error(), error::Code::StaleTarget, c.context);
  }
  faults::Scoped unreadable("bsd_info", faults::Fault::fail(0));
  expect_error(windows::current_window(*mail().target()).error(), error::Code::StaleTarget, windows::PROCESS_GONE);
  expect_error(windows::refresh(mail(), true).error(), error::Code::StaleTarget, windows::PROCESS_GONE);
}

TEST_F(Targets, RefreshAcceptsAMoveAndOnlyTheArrangementsResize) {
  // The arrangement's record outlives a test; replace whatever an earlier run left for this window.
  macos::arrange::record_resized({{1, 1}, {2, 2}, MAIL, 401});
  auto screen = windows::refresh(model::Surface::screen(), false);
  ASSERT_TRUE(screen);
  EXPECT_TRUE(screen->is_screen());

  move_to(401, {101.5, 90, 800, 600});
  auto moved = windows::refresh(mail(), false);
  ASSERT_TRUE(moved) << error::to_string(moved.error());
  EXPECT_EQ(*moved->target(), *mail({101.5, 90, 800, 600}).target());
  expect_error(windows::validate(mail()).error(), error::Code::StaleTarget, windows::TARGET_CHANGED);
  EXPECT_TRUE(windows::validate(mail({101.5, 90, 800, 600})));
  EXPECT_TRUE(windows::validate(model::Surface::screen()));

  // One point wider: refused unless allowed and recorded by the arrangement as exactly this change.
  move_to(401, {101.5, 90, 801, 600});
  expect_error(windows::refresh(mail(), false).error(), error::Code::StaleTarget, windows::TARGET_CHANGED);
  expect_error(windows::refresh(mail(), true).error(), error::Code::StaleTarget, windows::TARGET_CHANGED);
  macos::arrange::record_resized({{800, 600}, {801, 600}, MAIL, 401});
  expect_error(windows::refresh(mail(), false).error(), error::Code::StaleTarget, windows::TARGET_CHANGED);
  auto resized = windows::refresh(mail(), true);
  ASSERT_TRUE(resized) << error::to_string(resized.error());
  EXPECT_EQ(resized->target()->bounds, (model::Bounds{101.5, 90, 801, 600}));
  expect_error(windows::validate(mail()).error(), error::Code::StaleTarget, windows::TARGET_CHANGED);

  // The pid now names a later process: never the target, even with the arrangement's resize.
  for (bool allow : {false, true}) {
    expect_error(windows::refresh(mail({101.5, 90, 800, 600}, MAIL_STARTED - 1), allow).error(),
                 error::Code::StaleTarget, windows::TARGET_CHANGED);
    expect_error(windows::refresh(mail({101.5, 90, 801, 600}, MAIL_STARTED + 1), allow).error(),
                 error::Code::StaleTarget, windows::TARGET_CHANGED);
  }
  expect_error(windows::validate(mail({101.5, 90, 801, 600}, MAIL_STARTED + 1)).error(), error::Code::StaleTarget,
               windows::TARGET_CHANGED);

  world::change([](world::World& w) { world::close_window(w, 401); });
  expect_error(windows::refresh(mail(), true).error(), error::Code::StaleTarget, windows::WINDOW_GONE);
  expect_error(windows::validate(mail()).error(), error::Code::StaleTarget, windows::WINDOW_GONE);
}

// ---- frames ------------------------------------------------------------------------------------

TEST_F(Windows, TwinsLieWithinAPointOnEverySide) {
  auto w = desk({window(501, MAIL, {100, 100, 400, 300}),
                 window(502, NOTES, {100.9, 99.1, 400.5, 300}),  // a twin
                 window(503, NOTES, {101, 100, 400, 300}),       // exactly 1 point off
                 window(504, MAIL, {100, 100, 400, 300}),        // the same owner
                 window(505, NOTES, {100, 100, 400, 300}, {{key::OWNER_PID, std::int64_t{1} << 33}}),
                 window(506, ::getpid(), {100.5, 100, 400, 300})});
  w.windows[1].on_screen = false;  // all frames include windows off screen
  world::install(w);

  using Candidates = std::vector<std::uint32_t>;
  EXPECT_EQ(windows::twin_of(501, Candidates{503, 502}), 502u);
  EXPECT_EQ(windows::twin_of(501, Candidates{503, 999}), std::nullopt);
  EXPECT_EQ(windows::twin_of(999, Candidates{502}), std::nullopt);
  EXPECT_EQ(windows::twin_of(501, Candidates{}), std::nullopt);

  EXPECT_EQ(windows::twin_owners(501), (std::vector<std::int32_t>{NOTES, ::getpid()}));
  EXPECT_EQ(windows::twin_owners(502), (std::vector<std::int32_t>{MAIL, MAIL, ::getpid()}));
  EXPECT_TRUE(windows::twin_owners(999).empty());
}

TEST_F(Windows, ParkedWhenUnderFivePercentIsOnAnyDisplay) {
  world::install(desk({}));
  struct Case {
    model::Bounds bounds;
    bool parked;
  };
  const Case cases[] = {
      {{5000, 5000, 400, 300}, true},
      {{-395, 0, 400, 100}, true},     // 5 of 400 points wide: 1.25%
      {{-380, 0, 400, 100}, false},    // exactly 5%
      {{-381, 0, 400, 100}, true},     // 4.75%
      {{1400, 0, 100, 100}, false},    // across the two displays, wholly visible
      {{3360, 0, 400, 100}, true},     // past the right edge of the side display
      {{5000, 5000, 0, 300}, false},   // no area is never parked
      {{5000, 5000, -10, 300}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::to_string(c.bounds));
    EXPECT_EQ(windows::parked(c.bounds), c.parked);
  }
  faults::Scoped no_displays("displays", faults::Fault::fail(-1));
  EXPECT_FALSE(windows::parked({5000, 5000, 400, 300}));
}

TEST_F(Windows, SoleWindowBelowTheStatusLevel) {
  auto w = desk({window(601, MAIL, {0, 0, 800, 600}),
                 window(602, NOTES, {0, 0, 800, 600}),
                 window(603, NOTES, {0, 0, 39, 600}),  // too small to count
                 window(604, NOTES, {0, 0, 400, 300}),
                 window(605, MAIL, {0, 0, 300, 300})});
  w.windows[0].layer = world::level::STATUS;  // at the status level: not counted
  w.windows[1].layer = world::level::FLOATING;
  world::install(w);
  EXPECT_FALSE(windows::sole_window(NOTES, 602));  // 604 is a second one
  EXPECT_FALSE(windows::sole_window(NOTES, 604));  // not the frontmost
  world::change([](world::World& w) { world::close_window(w, 604); });
  EXPECT_TRUE(windows::sole_window(NOTES, 602));
  EXPECT_TRUE(windows::sole_window(MAIL, 605));   // its other window is at the status level
  EXPECT_FALSE(windows::sole_window(MAIL, 601));
}

// ---- desktop -----------------------------------------------------------------------------------

TEST_F(Windows, FrontmostFallsBackToTheWindowListThenUnknown) {
  world::install(desk({window(701, ::getpid(), {0, 0, 100, 100}, {{key::OWNER_NAME, "morvi"}}),
                       window(702, MAIL, {0, 0, 100, 100}, {{key::OWNER_NAME, ""}}),
                       window(703, NOTES, {0, 0, 10, 10}, {{key::LAYER, 25}})}));
  EXPECT_EQ(windows::frontmost(), "Notes");
  faults::Scoped no_front("frontmost_application", faults::Fault::fail(-1));
  EXPECT_EQ(windows::frontmost(), "Notes");  // the first named window of another process
  world::change([](world::World& w) { w.windows[2].overrides = {{key::OWNER_NAME, nullptr}}; });
  EXPECT_EQ(windows::frontmost(), "unknown");
  world::change([](world::World& w) { w.windows[2].overrides = nullptr; });
  faults::Scoped no_list("window_list", faults::Fault::fail(-1));
  EXPECT_EQ(windows::frontmost(), "unknown");
}

}  // namespace
