// The run_actions handler in process on the default desktop: the refusals before anything is sent,
// a claim that moves or resizes the window, and the shape of the answer for every outcome of the
// batch and of its closing observation. Batches run on another thread while this (the main) thread
// serves the main run loop and the session tap; what reached which process is read from the
// simulated desktop's event log. Every test ends with the person's pointer, front application and
// key window as they were and nothing held.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/run_actions_params.h"
#include "ipc/permit.h"
#include "ipc/reply.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/keep_awake.h"
#include "macos/observe.h"
#include "macos/presence/arrange.h"
#include "macos/run_actions.h"
#include "platform/world.h"
#include "support/window_batch.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
namespace input = macos::input;
namespace world = platform::world;
using namespace testing_support;

const json TREE{{"tree", "full"}};
const json NOTHING{{"tree", "none"}};
const json SHOT{{"tree", "none"}, {"screenshot", true}};

json click(double x, double y) { return {{"type", "click"}, {"x", x}, {"y", y}}; }
json type(const std::string& text) { return {{"type", "type"}, {"text", text}}; }
json wait(std::uint64_t ms) { return {{"type", "wait"}, {"ms", ms}}; }
json key(const std::string& name) { return {{"type", "key"}, {"keys", json::array({name})}}; }

class RunActions : public WindowBatches {
 protected:
  void SetUp() override {
    ::setenv("MORVI_SIM_STATE_DIR", state_.path().c_str(), 1);
    WindowBatches::SetUp();
    if (HasFatalFailure()) return;
    macos::claim_seam() = macos::default_claim();
    before_ = person_things();
  }
  void TearDown() override {
    EXPECT_EQ(person_things(), before_) << "pointer, front application, key window and held input";
    macos::claim_seam() = macos::default_claim();
    macos::keep_awake::release_display();
    epochs_.reset();  // its ledgers hold element handles
    WindowBatches::TearDown();
    ::unsetenv("MORVI_SIM_STATE_DIR");
  }

  ipc::ObservationHolder permit() {
    auto taken = ipc::Permit::try_acquire(semaphore_);
    EXPECT_TRUE(taken) << "the observation permit is still held";
    return taken ? std::make_shared<ipc::Permit>(std::move(*taken)) : nullptr;
  }

  // A closing-style observation of the surface; its epoch.
  std::uint64_t observe(const model::Surface& surface, const json& options = TREE) {
    auto read = model::Observe::read(options);
    EXPECT_TRUE(read);
    auto made = aside([&] { return macos::observation(surface, epochs_, permit(), *read); });
    EXPECT_TRUE(made) << (made ? "" : error::to_string(made.error()));
    return made ? made->result.value("epoch", 0ull) : 0;
  }

  actions::RunActionsParams params(const model::Surface& surface, std::uint64_t epoch, json actions,
                                   const json& observe = NOTHING, json extra = json::object()) {
    extra["target"] = surface.target() ? json(*surface.target()) : json{{"kind", "screen"}};
    extra["epoch"] = epoch;
    extra["actions"] = std::move(actions);
    extra["observe"] = observe;
    auto read = actions::read_run_actions_params(extra);
    EXPECT_TRUE(read) << (read ? "" : read.error().context);
    return read.value_or(actions::RunActionsParams{});
  }

  Result<ipc::Reply> run(actions::RunActionsParams p) {
    const auto generation = input::STOPS.load();
    auto answer = aside([&, p = std::move(p)]() mutable {
      return macos::run_actions(std::move(p), epochs_, permit(), generation);
    });
    EXPECT_TRUE(semaphore_->available()) << "the handler kept the observation permit";
    return answer;
  }

  // The latest epoch of the surface, as a batch one behind it would be told.
  std::uint64_t latest(const model::Surface& surface) {
    auto check = epochs_->check(surface, 0);
    if (check) return 0;
    const auto& text = check.error().context;
    const auto at = text.rfind("epoch ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 6));
  }

  morvi_testing::TempDir state_{"morvi-run-actions-test"};
  std::shared_ptr<model::Epochs> epochs_ = std::make_shared<model::Epochs>();
  std::shared_ptr<ipc::Semaphore> semaphore_ = std::make_shared<ipc::Semaphore>();
  json before_;
};

// The error as a client reads it, bodies aside.
json wire(const error::Error& e) { return error::to_json(e); }

TEST_F(RunActions, RefusalsBeforeDispatchSendNothingAndCarryOnlyExecutedZero) {
  const auto notes = model::Surface::window(window("Notes"));
  const auto epoch = observe(notes);
  json too_many = json::array();
  for (int i = 0; i < 501; ++i) too_many.push_back(wait(1));

  const auto trusted = [](bool on) {
    return [on] { world::change([on](world::World& w) { w.permissions.accessibility = on; }); };
  };
  const auto locked = [](bool on) { return [on] { control({{"op", "session"}, {"locked", on}}); }; };
  struct Case {
    const char* name;
    std::function<actions::RunActionsParams()> make;
    std::function<void()> arrange;
    std::function<void()> undo;
    json error;
  };
  const std::vector<Case> cases = {
      {"an epoch one behind", [&] { return params(notes, epoch - 1, json::array({type("x")}), TREE); }, {}, {},
       {{"code", "stale_epoch"},
        {"context", fmt::format("Batch was decided from epoch {}; the target's latest observation is epoch {}",
                                epoch - 1, epoch)}}},
      {"a surface never observed",
       [&] { return params(model::Surface::window(window("Downloads")), 1, json::array({type("x")})); }, {}, {},
       {{"code", "stale_epoch"}, {"context", "Target has no observation in this helper process; observe it first"}}},
      {"501 actions, without the Accessibility permission", [&] { return params(notes, epoch, too_many); },
       trusted(false), trusted(true),
       {{"code", "bad_params"}, {"context", "Batch carries 501 actions; the bound is 1 to 500"}}},
      {"an action refused by planning", [&] { return params(notes, epoch, json::array({wait(1), wait(30001)})); },
       {}, {},
       {{"code", "bad_target"}, {"context", "Action 1: wait ms must be an integer from 1 to 30000: 30001"}, {"index", 1}}},
      {"no Accessibility permission", [&] { return params(notes, epoch, json::array({type("x")}), TREE); },
       trusted(false), trusted(true),
       {{"code", "permission_denied"}, {"context", "Accessibility permission is not granted"}}},
      {"a locked session", [&] { return params(notes, epoch, json::array({type("x")}), TREE); }, locked(true),
       locked(false), {{"code", "locked"}, {"context", "The console session is locked"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    const auto since = next_event();
    auto answer = run(c.make());
    if (c.undo) c.undo();
    ASSERT_FALSE(answer);
    auto expected = c.error;
    expected["executed"] = 0;
    EXPECT_EQ(wire(answer.error()), expected);
    EXPECT_TRUE(answer.error().record->bodies.empty());
    EXPECT_EQ(events_since(since), json::array()) << "nothing sent";
    EXPECT_EQ(latest(notes), epoch) << "no observation made";
  }
  EXPECT_FALSE(macos::keep_awake::display_held());
}

TEST_F(RunActions, AWindowChangedBeforeTheBatchIsForgotten) {
  const auto notes = window("Notes");
  const auto surface = model::Surface::window(notes);
  const auto epoch = observe(surface);
  control({{"op", "window"},
           {"window", notes.window_id},
           {"bounds", {notes.bounds.x, notes.bounds.y, notes.bounds.width + 10, notes.bounds.height}}});
  auto answer = run(params(surface, epoch, json::array({type("x")}), TREE));
  ASSERT_FALSE(answer);
  EXPECT_EQ(wire(answer.error()), (json{{"code", "stale_target"},
                                        {"context", "Target process identity or window bounds changed"},
                                        {"executed", 0}}));
  EXPECT_EQ(latest(surface), 0u) << "the epochs of the old window were forgotten";
}

TEST_F(RunActions, AStopAfterTheClaimEndsTheBatchBeforeItStarts) {
  const auto notes = model::Surface::window(window("Notes"));
  const auto epoch = observe(notes);
  int claims = 0;
  macos::claim_seam() = [&](const std::optional<std::string>& session, const model::Surface& surface,
                            std::uint64_t) {
    ++claims;
    EXPECT_EQ(session, std::optional<std::string>("agent-7"));
    EXPECT_EQ(surface, notes);
    input::stop();
    return false;
  };
  const auto since = next_event();
  auto answer = run(params(notes, epoch, json::array({type("x")}), TREE, {{"session", "agent-7"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(claims, 1);
  EXPECT_EQ(wire(answer.error()), (json{{"code", "stopped"},
                                        {"context", "Stop was acknowledged before the batch started; nothing was sent"},
                                        {"executed", 0}}));
  EXPECT_EQ(events_since(since), json::array());
  EXPECT_EQ(latest(notes), epoch);
  EXPECT_FALSE(macos::keep_awake::display_held());
}

TEST_F(RunActions, AWindowGoneAfterTheClaimFailsTheBatchAndIsForgotten) {
  const auto notes = window("Notes");
  const auto surface = model::Surface::window(notes);
  const auto epoch = observe(surface);
  macos::claim_seam() = [&](const std::optional<std::string>&, const model::Surface&, std::uint64_t) {
    control({{"op", "window"}, {"window", notes.window_id}, {"close", true}});
    return true;
  };
  const auto since = next_event();
  auto answer = run(params(surface, epoch, json::array({type("x")}), TREE));
  ASSERT_FALSE(answer);
  EXPECT_EQ(wire(answer.error()), (json{{"code", "stale_target"},
                                        {"context", "Target normal on-screen window no longer exists"},
                                        {"executed", 0}}));
  EXPECT_EQ(latest(surface), 0u);
  EXPECT_EQ(events_since(since), json::array());
}

TEST_F(RunActions, AClaimThatMovesTheWindowKeepsTheBatchOnItsNewPosition) {
  const auto notes = window("Notes");
  const auto surface = model::Surface::window(notes);
  const auto epoch = observe(surface);
  macos::claim_seam() = [&](const std::optional<std::string>&, const model::Surface&, std::uint64_t) {
    control({{"op", "window"},
             {"window", notes.window_id},
             {"bounds", {notes.bounds.x + 40, notes.bounds.y + 30, notes.bounds.width, notes.bounds.height}}});
    return true;
  };
  const auto since = next_event();
  auto answer = run(params(surface, epoch, json::array({click(50, 60)}), TREE));
  ASSERT_TRUE(answer) << error::to_string(answer.error());
  const auto result = ipc::whole_result(std::move(*answer));
  EXPECT_EQ(result["executed"], 1);
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["epoch"], result["observation"]["epoch"]);
  bool pressed = false;
  for (const auto& e : events_since(since)) {
    if (e.value("type", 0) != 1 || e.value("click_state", 0) == 0) continue;
    pressed = true;
    EXPECT_EQ(e["pid"], notes.pid);
    EXPECT_EQ(e["point"], json::array({notes.bounds.x + 40 + 50, notes.bounds.y + 30 + 60})) << e.dump();
  }
  EXPECT_TRUE(pressed);
}

TEST_F(RunActions, AClaimThatResizesTheWindowRefusesPointerStepsOnly) {
  const auto notes = window("Notes");
  struct Case {
    const char* name;
    json actions;
    json options;
    const char* refusal;  // none: the batch runs
  };
  const std::vector<Case> cases = {
      {"one click", json::array({click(5, 5), wait(1)}), TREE, "its 1 pointer action aimed"},
      {"three pointer steps", json::array({click(5, 5), {{"type", "move"}, {"x", 6}, {"y", 6}}, click(7, 7)}), SHOT,
       "its 3 pointer actions aimed"},
      {"a key and a wait", json::array({key("shift"), wait(1)}), TREE, nullptr},
  };
  double width = notes.bounds.width;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto current = window("Notes");
    const auto epoch = observe(model::Surface::window(current));
    width -= 20;
    // As the arrangement does it: the window resized, and remembered as resized here.
    macos::claim_seam() = [&](const std::optional<std::string>&, const model::Surface&, std::uint64_t) {
      control({{"op", "window"},
               {"window", notes.window_id},
               {"bounds", {notes.bounds.x, notes.bounds.y, width, notes.bounds.height}}});
      macos::arrange::record_resized({{current.bounds.width, current.bounds.height},
                                      {width, notes.bounds.height},
                                      notes.pid,
                                      notes.window_id});
      return true;
    };
    const auto since = next_event();
    auto answer = run(params(model::Surface::window(current), epoch, c.actions, c.options));
    auto resized = model::Surface::window(window("Notes"));
    EXPECT_EQ(latest(model::Surface::window(current)), 0u) << "the old size was forgotten";
    if (!c.refusal) {
      ASSERT_TRUE(answer) << error::to_string(answer.error());
      EXPECT_EQ(answer->result["executed"], 2);
      EXPECT_EQ(answer->result["epoch"], latest(resized));
      continue;
    }
    ASSERT_FALSE(answer);
    const auto& e = answer.error();
    EXPECT_EQ(e.code, error::Code::StaleTarget);
    EXPECT_EQ(e.context,
              fmt::format("The window was resized to sit beside another agent's window before this batch, so {} at "
                          "the old layout and nothing was sent; read the window again and aim at the new layout",
                          c.refusal));
    EXPECT_FALSE(e.index);
    ASSERT_TRUE(e.record);
    EXPECT_EQ(e.record->executed, 0u);
    EXPECT_FALSE(e.record->delivered);
    EXPECT_EQ(e.record->epoch, latest(resized)) << "the new observation of the resized window";
    ASSERT_TRUE(e.record->observation);
    EXPECT_EQ((*e.record->observation)["epoch"], latest(resized));
    EXPECT_EQ(e.record->bodies.size(), c.options.value("screenshot", false) ? 1u : 0u);
    EXPECT_EQ(events_since(since), json::array()) << "nothing sent";
  }
}

TEST_F(RunActions, ASuccessfulBatchAnswersWithItsClosingObservation) {
  const auto notes = window("Notes");
  const auto surface = model::Surface::window(notes);
  auto area = find(control({{"op", "tree"}, {"window", notes.window_id}}), "AXTextArea");
  ASSERT_FALSE(area.is_null());
  const double x = area["frame"][0].get<double>() - notes.bounds.x + 20;
  const double y = area["frame"][1].get<double>() - notes.bounds.y + 20;

  // With a tree: the epoch is the observation's own, and no run left notes or carried a record.
  auto answer = run(params(surface, observe(surface), json::array({click(x, y), type("typed here")}), TREE));
  ASSERT_TRUE(answer) << error::to_string(answer.error());
  EXPECT_TRUE(answer->bodies.empty());
  auto result = ipc::whole_result(std::move(*answer));
  EXPECT_EQ(result["executed"], 2);
  EXPECT_EQ(result["error"], nullptr);
  ASSERT_TRUE(result["observation"].is_object());
  EXPECT_EQ(result["epoch"], result["observation"]["epoch"]);
  EXPECT_EQ(result["epoch"], latest(surface));
  EXPECT_TRUE(result["observation"].contains("tree"));
  EXPECT_FALSE(result.contains("handled"));
  EXPECT_FALSE(result.contains("effects"));
  area = find(control({{"op", "tree"}, {"window", notes.window_id}}), "AXTextArea");
  EXPECT_NE(area.value("value", "").find("typed here"), std::string::npos) << area.dump();
  EXPECT_TRUE(macos::keep_awake::display_held()) << "a batch that runs keeps the display awake";

  // Asking for neither a tree nor a screenshot: no observation, no epoch.
  const auto epoch = latest(surface);
  answer = run(params(surface, epoch, json::array({wait(1)}), NOTHING));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, (json{{"executed", 1}, {"error", nullptr}, {"epoch", nullptr}, {"observation", nullptr}}));
  EXPECT_EQ(latest(surface), epoch);

  // A screenshot that cannot be taken: still a success, the failure inside, no bodies.
  world::change([](world::World& w) { w.permissions.screen_recording = false; });
  answer = run(params(surface, epoch, json::array({wait(1)}), SHOT));
  world::change([](world::World& w) { w.permissions.screen_recording = true; });
  ASSERT_TRUE(answer) << error::to_string(answer.error());
  EXPECT_TRUE(answer->bodies.empty());
  EXPECT_EQ(ipc::whole_result(std::move(*answer)),
            (json{{"executed", 1},
                  {"error", {{"code", "permission_denied"}, {"context", "Screen Recording permission is not granted"}}},
                  {"epoch", nullptr},
                  {"observation", nullptr}}));
}

TEST_F(RunActions, AHandedBackRecordAndTheRunsNotesComeBackInTheReply) {
  const auto notes = window("Notes");
  const auto screen = model::Surface::screen();
  const auto epoch = observe(screen, SHOT);
  input::seams().act = [](input::Batch& batch, std::size_t, const actions::Plan&) -> Result<void> {
    batch.notes.push_back("a note of the run");
    return {};
  };
  auto answer = run(params(screen, epoch, json::array({wait(1)}), SHOT,
                           {{"handled", {{"pid", notes.pid}, {"windowId", notes.window_id}}}}));
  ASSERT_TRUE(answer) << error::to_string(answer.error());
  ASSERT_EQ(answer->bodies.size(), 1u);
  EXPECT_EQ(answer->bodies[0].role, "screenshot");
  auto result = ipc::whole_result(std::move(*answer));
  EXPECT_EQ(result["handled"], (json{{"pid", notes.pid}, {"windowId", notes.window_id}}));
  EXPECT_EQ(result["effects"], json::array({"a note of the run"}));
  EXPECT_EQ(result["epoch"], latest(screen));
}

TEST_F(RunActions, AFailedBatchCarriesTheRunnersRecordAndTheClosingObservation) {
  const auto notes = window("Notes");
  const auto surface = model::Surface::window(notes);
  const auto deliver = input::default_seams().act;
  input::seams().act = [&](input::Batch& batch, std::size_t i, const actions::Plan& step) -> Result<void> {
    if (i == 2) return fail(error::Code::InjectionFailed, "The third step could not be delivered");
    return deliver(batch, i, step);
  };
  const auto actions = json::array({key("shift"), key("shift"), key("shift")});

  // Observed: the error keeps its code, message and index, and gains the observation.
  auto answer = run(params(surface, observe(surface), actions, {{"tree", "diff"}, {"screenshot", true}}));
  ASSERT_FALSE(answer);
  const auto& e = answer.error();
  EXPECT_EQ(error::to_string(e), "InjectionFailed: The third step could not be delivered");
  EXPECT_EQ(e.index, 2u);
  ASSERT_TRUE(e.record);
  EXPECT_EQ(e.record->executed, 2u);
  EXPECT_EQ(e.record->delivered, error::Delivered::Partial);
  EXPECT_EQ(e.record->epoch, latest(surface));
  ASSERT_TRUE(e.record->observation);
  EXPECT_EQ((*e.record->observation)["epoch"], latest(surface));
  ASSERT_EQ(e.record->bodies.size(), 1u);
  EXPECT_EQ(e.record->bodies[0].role, "screenshot");

  // The closing observation fails too: the error as the runner made it, and one line aside.
  const auto epoch = latest(surface);
  world::change([](world::World& w) { w.permissions.screen_recording = false; });
  testing::internal::CaptureStderr();
  answer = run(params(surface, epoch, actions, SHOT));
  const auto written = testing::internal::GetCapturedStderr();
  world::change([](world::World& w) { w.permissions.screen_recording = true; });
  ASSERT_FALSE(answer);
  EXPECT_EQ(wire(answer.error()), (json{{"code", "injection_failed"},
                                        {"context", "The third step could not be delivered"},
                                        {"index", 2},
                                        {"executed", 2},
                                        {"delivered", "partial"}}));
  EXPECT_EQ(written,
            "Closing observation after a failed batch failed: PermissionDenied: Screen Recording permission is not "
            "granted\n");
}

TEST_F(RunActions, ARunnerErrorWithoutARecordGainsOneForTheObservation) {
  // The tap cannot be switched on while the main thread does not answer.
  const auto notes = model::Surface::window(window("Notes"));
  const auto epoch = observe(notes);
  serve_main = false;
  auto answer = run(params(notes, epoch, json::array({type("x")}), TREE));
  serve_main = true;
  ASSERT_FALSE(answer);
  EXPECT_EQ(error::to_string(answer.error()), "Timeout: Main-thread event tap control timed out");
  ASSERT_TRUE(answer.error().record);
  EXPECT_EQ(answer.error().record->executed, 0u);
  EXPECT_FALSE(answer.error().record->delivered);
  EXPECT_EQ(answer.error().record->epoch, latest(notes));
  EXPECT_TRUE(answer.error().record->observation);
}

TEST_F(RunActions, AnAnswerOverTheSizeLimitsKeepsWhatTheAgentMustGiveBack) {
  const auto notes = window("Notes");
  const auto screen = model::Surface::window(notes);
  const json handled{{"pid", notes.pid}, {"windowId", notes.window_id}};
  input::seams().act = [](input::Batch& batch, std::size_t i, const actions::Plan&) -> Result<void> {
    batch.notes.push_back("a note of the run");
    if (i == 1) return fail(error::Code::InjectionFailed, "The second step could not be delivered");
    return {};
  };
  const error::Body huge{"screenshot", std::vector<std::uint8_t>(ipc::MAX_REPLY_BODIES + 1)};

  auto ok = run(params(screen, observe(screen, SHOT), json::array({wait(1)}), SHOT, {{"handled", handled}}));
  ASSERT_TRUE(ok);
  const auto epoch = latest(screen);
  ok->bodies.push_back(huge);
  auto header = json::parse(ipc::encode_reply(3, std::move(ok), "run_actions").header);
  EXPECT_EQ(header["error"], (json{{"code", "too_large"},
                                   {"context", "Reply bodies exceed 32 MiB"},
                                   {"executed", 1},
                                   {"epoch", epoch},
                                   {"effects", {"a note of the run"}},
                                   {"handled", handled}}));

  // A failure keeps its record when only the bodies are too large; over the header's limit the
  // observation goes too, and what the agent must give back stays.
  auto failed = run(params(screen, epoch, json::array({wait(1), wait(1)}), SHOT, {{"handled", handled}}));
  ASSERT_FALSE(failed);
  const auto shown = wire(failed.error());
  EXPECT_EQ(shown["epoch"], latest(screen));
  EXPECT_TRUE(shown["observation"].is_object());
  failed.error().record->bodies.push_back(huge);
  auto copy = failed.error();
  header = json::parse(ipc::encode_reply(4, fail(std::move(copy)), "run_actions").header);
  EXPECT_EQ(header["error"], shown);
  EXPECT_EQ(header["bodies"], json::array());

  failed.error().record->observation = std::string(ipc::MAX_REPLY_HEADER, 'n');
  header = json::parse(ipc::encode_reply(5, std::move(failed), "run_actions").header);
  EXPECT_EQ(header["error"], (json{{"code", "too_large"},
                                   {"context", "Response JSON exceeds 1 MiB"},
                                   {"executed", 1},
                                   {"delivered", "partial"},
                                   {"epoch", latest(screen)},
                                   {"effects", {"a note of the run", "a note of the run"}},
                                   {"handled", handled}}));
}

}  // namespace
