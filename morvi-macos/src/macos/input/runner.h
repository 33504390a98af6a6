// The input runner: one validated batch of steps at a time, delivered to a background window or to
// the screen while the person's pointer, keyboard and front application are watched. It owns the
// per-batch delivery state and the stop method.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "actions/schema.h"
#include "error.h"
#include "macos/ax/live.h"
#include "macos/input/cell.h"
#include "macos/input/guard.h"
#include "macos/input/records.h"
#include "model/bounds.h"
#include "model/ledger.h"
#include "model/target.h"
#include "platform/clock.h"

namespace macos::input {

// What run_actions hands over: one batch, consumed whole.
struct Request {
  model::Surface surface;
  std::optional<actions::Handled> handled;
  std::vector<actions::Plan> steps;
  std::vector<std::optional<std::string>> labels;  // index-aligned with steps; may be shorter
  std::shared_ptr<const model::ElementLedger> elements;
  std::uint64_t stop_generation = 0;
};

// A batch that ran to its end.
struct Ran {
  std::vector<std::string> effects;  // the batch's notes, then the guard's
  std::optional<nlohmann::json> handled;  // absent: none came in; null: the batch dropped it
  std::uint64_t executed = 0;

  friend bool operator==(const Ran&, const Ran&) = default;
};

// A mouse button or key pressed and not yet released.
struct Held {
  enum class Kind : std::uint8_t { Button, Key };
  Kind kind = Kind::Button;
  actions::Button button = actions::Button::Left;
  actions::Key key;
};

// The person guard of a window batch and the window events are addressed to.
struct GuardRecord {
  Guard person;
  std::int32_t delivery_pid = 0;
  std::uint32_t delivery_window = 0;
  bool window_addressed = false;
  bool window_primed = false;
};

// A window lent the front for a real-pointer press.
struct Lent {
  // A press point outside the window's frame and the window that lay under it before the lend.
  struct Outside {
    actions::Point at;  // global
    std::optional<std::uint32_t> under;
  };

  std::int32_t pid = 0;
  std::uint32_t window = 0;
  std::optional<actions::Point> press_point;  // global; where the lend's first press went down
  std::vector<Outside> points;
  std::optional<std::uint32_t> focused;  // the application's focused window before the lend
  std::optional<GuardRecord> record;     // the batch's guard record, out of the batch while lent
  actions::Point person_pointer;         // global; where the real pointer was before the lend
  std::size_t held_before = 0;           // the held list's length when the lend began
};

// A button that was let go while the batch ended, with where (global points).
struct Released {
  actions::Button button = actions::Button::Left;
  actions::Point at;
};

// How the key window of the background application is reached and given back.
struct KeyWindowState {
  std::optional<std::uint32_t> prior;  // key before the batch
  bool prior_noted = false;  // prior holds what was read (none: no key window then)
  std::optional<std::uint32_t> twin;  // cleared before every step
  std::optional<std::int32_t> routed_pid;
  bool reached = false;
  bool recheck = false;  // set before every step
  bool touched = false;
  std::uint64_t presses_at_start = 0;
  bool restored = false;
};

// The per-run delivery state of one batch.
struct Batch {
  model::Surface surface;
  std::optional<actions::Point> aimed_pointer;  // window-local, in the handed-back window
  std::optional<Lent> lent;
  std::optional<actions::Handled> handled;
  std::vector<Held> held;
  std::vector<std::string> notes;
  platform::clock::Duration initial_repeat{};
  platform::clock::Duration repeat{};
  Cell<GuardRecord> guard;  // window batches only; out while a window is lent
  model::Bounds frame;
  std::shared_ptr<const model::ElementLedger> elements;
  std::uint64_t stop_generation = 0;
  actions::Point pointer;  // global
  bool pointer_placed = false;
  std::optional<std::uint64_t> scrolled;
  std::uint64_t executed = 0;
  // Whether a step's accessibility write (text inserted, value set, action performed) went out.
  bool wrote = false;
  std::optional<platform::clock::Instant> last_key_time;
  std::optional<std::pair<actions::Key, platform::clock::Instant>> repeat_candidate;
  std::uint64_t step_key_events = 0;
  std::uint64_t step_keys = 0;
  std::optional<std::uint64_t> step_typed;
  KeyWindowState key_window;
  bool next_is_press = false;
  bool keys_to_handled = false;
  bool key_hint_shown = false;

  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  // Gives the key window back first when that has not happened yet.
  ~Batch();

  // The seams below reach the parts of delivery that come with their own modules; see Seams.
  Result<void> act(std::size_t index, const actions::Plan& step);
  std::optional<Released> release();
  Result<std::optional<ax::Live>> focused_element();
  Result<std::optional<ax::Live>> element(std::uint64_t node);
  Result<void> preflight(const std::vector<actions::Plan>& steps);
  // None: the step is not one for the handed-back window. Otherwise the step's outcome, delivered
  // through that window.
  std::optional<Result<void>> aim(std::size_t index, const actions::Plan& step);
  // Ends a lend with the batch; may turn a success into the error of a release it could not make.
  std::optional<Released> hand_back(Result<void>& outcome);
  void restore_key();
};

// Where delivery plugs into the runner. Each defaults to what this build can do; tests and later
// modules replace them.
struct Seams {
  std::function<Result<void>(Batch&, std::size_t, const actions::Plan&)> act;
  std::function<std::optional<Released>(Batch&)> release;
  std::function<Result<std::optional<ax::Live>>(Batch&)> focused_element;
  std::function<Result<std::optional<ax::Live>>(Batch&, std::uint64_t)> element;
  std::function<Result<void>(Batch&, const std::vector<actions::Plan>&)> preflight;
  std::function<std::optional<Result<void>>(Batch&, std::size_t, const actions::Plan&)> aim;
  std::function<std::optional<Released>(Batch&, Result<void>&)> hand_back;
  std::function<void(Batch&)> restore_key;
};

// The process-wide seams; a default-made Seams restores this build's behaviour.
Seams& seams();
Seams default_seams();

// One batch. busy at once when another runs.
Result<Ran> run(Request request);

// The batch itself, under the batch lock.
Result<Ran> run_locked(Request request);

// Advances the stop counter; {"inFlight": whether a batch is running}. Never waits for a batch.
nlohmann::json stop();

// The per-step check: stopped when the stop counter moved past `generation`, paused once the tap
// saw the person's input during this batch.
Result<void> check_shared(std::uint64_t generation);
// Its first half alone, right before a write or record that reads of a slow application may have
// kept waiting: a stop that came meanwhile sends nothing more.
Result<void> check_stop(std::uint64_t generation);
// check_stop for the batch, as the accessibility actions ask it before they write.
std::function<Result<void>()> stop_check(const Batch& batch);
// `check`, asked right before a step's accessibility write; once it lets the write go, the batch
// has delivered something, whatever happens after.
std::function<Result<void>()> write_check(Batch& batch, std::function<Result<void>()> check);

// The person's key repeat setting `name` (in 15 ms ticks) as a duration; `default_ms` when it is
// missing, not a positive finite number, or absurdly long.
platform::clock::Duration key_repeat_rates(std::string_view name, double default_ms);

}  // namespace macos::input
