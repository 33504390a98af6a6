// Lending a background window the front for a held press, and giving it back.
#include "macos/input/lend_window.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/ax.h"
#include "macos/ax/windows.h"
#include "macos/input/guard.h"
#include "macos/input/lending.h"
#include "macos/input/pointer.h"
#include "macos/input/post.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/skylight.h"
#include "macos/trace.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/workspace.h"

namespace macos::input {

namespace ev = platform::events;
namespace clock = platform::clock;

namespace {

constexpr std::string_view REAL_POINTER_SUFFIX = "so the real pointer would press or drop there; nothing was pressed there";

bool inside(const model::Bounds& frame, const actions::Point& p) {
  return p.x >= frame.x && p.y >= frame.y && p.x < frame.x + frame.width && p.y < frame.y + frame.height;
}

// The window stack, read once per use and only when first needed; unreadable reads as empty.
class Stack {
 public:
  const std::vector<windows::Stacked>& entries() {
    if (!entries_) {
      auto read = windows::stack();
      entries_ = read ? std::move(*read) : std::vector<windows::Stacked>{};
    }
    return *entries_;
  }
  skylight::LazyStack lazy() {
    return skylight::LazyStack([this] { return entries(); });
  }
  std::string describe(std::optional<std::uint32_t> window) {
    if (!window) return "no window";
    for (const auto& s : entries()) {
      if (s.number == *window) return fmt::format("a window of {}", app_name(s.pid));
    }
    return fmt::format("window {}", *window);
  }

 private:
  std::optional<std::vector<windows::Stacked>> entries_;
};

std::optional<std::uint32_t> under(const actions::Point& p, std::uint32_t window, Stack& stack) {
  auto lazy = stack.lazy();
  return skylight::window_under(platform::skylight::Point{p.x, p.y}, window, lazy);
}

bool is_mouse_down(std::uint32_t type) { return type == 1 || type == 3 || type == 25; }
bool is_key(std::uint32_t type) {
  return type == ev::type::KEY_DOWN || type == ev::type::KEY_UP || type == ev::type::FLAGS_CHANGED;
}

// Activates the application with the window: through the running application when there is one,
// and in any case through the window server with that window.
bool bring_forward(pid_t pid, std::uint32_t window) {
  if (platform::workspace::application(pid)) {
    const bool activated = platform::workspace::activate(pid);
    return skylight::bring_front(pid, window) || activated;
  }
  return skylight::bring_front(pid, window);
}

}  // namespace

Result<void> exposed_lent(Batch& batch, const std::vector<actions::Point>& points, error::Code code) {
  if (!batch.lent) return {};
  const Lent& lent = *batch.lent;
  Stack stack;
  for (const auto& p : points) {
    const auto x = round_half_away(p.x - batch.frame.x);
    const auto y = round_half_away(p.y - batch.frame.y);
    const auto displays = ev::displays_with_point(ev::Point{p.x, p.y}, 1);
    if (!displays || displays->empty()) {
      return fail(error::Code::BadTarget, fmt::format("[{}, {}] is off the display, {}", x, y, REAL_POINTER_SUFFIX));
    }
    const auto recorded = std::ranges::find_if(lent.points, [&](const Lent::Outside& o) { return o.at == p; });
    if (recorded != lent.points.end()) {
      const auto now_under = under(p, lent.window, stack);
      if (now_under != recorded->under) {
        return fail(error::Code::BadTarget,
                    fmt::format("[{}, {}] is outside the window and now under {} instead of {} once {} came to the "
                                "front, {}",
                                x, y, stack.describe(now_under), stack.describe(recorded->under), app_name(lent.pid),
                                REAL_POINTER_SUFFIX));
      }
      continue;
    }
    if (!inside(batch.frame, p)) continue;
    const auto now_under = under(p, lent.window, stack);
    if (!now_under) {
      return fail(error::Code::BadTarget, fmt::format("[{}, {}] is not hit-testable, {}", x, y, REAL_POINTER_SUFFIX));
    }
    if (*now_under != lent.window) {
      return fail(code, fmt::format("[{}, {}] is covered by {} with the window in front, {}", x, y,
                                    stack.describe(now_under), REAL_POINTER_SUFFIX));
    }
  }
  return {};
}

Result<void> lend_window(Batch& batch, const std::vector<actions::Point>& points) {
  if (const auto* target = batch.surface.target()) {
    auto live = windows::current_window(*target);
    if (!live) return fail(std::move(live.error()));
    if (auto matched = target->require_match(*live); !matched) return matched;
  }
  auto record = batch.guard.take();
  if (!record) return fail(error::Code::Internal, "The batch's guard record is in use; nothing was pressed");

  Lent lent;
  lent.pid = record->delivery_pid;
  lent.window = record->delivery_window;
  {
    Stack stack;
    for (const auto& p : points) {
      if (!inside(batch.frame, p)) lent.points.push_back({p, under(p, lent.window, stack)});
    }
  }
  lent.person_pointer = real_pointer();
  lent.focused = ax::focused_window(lent.pid);
  // That read takes a while on a slow application: after a stop nothing is lent (no record, no
  // raise, no pointer given back) and the guard record stays the batch's.
  if (auto r = check_stop(batch.stop_generation); !r) {
    batch.guard.put(std::move(*record));
    return r;
  }
  lent.held_before = batch.held.size();
  const bool addressed = record->window_addressed;
  const pid_t person = record->person.person;
  lent.record = std::move(*record);
  const pid_t pid = lent.pid;
  const std::uint32_t window = lent.window;
  batch.lent = std::move(lent);

  // The window was told it has the keyboard for events addressed to it; the real pointer's press
  // makes it key the ordinary way.
  if (addressed) skylight::focus_window(pid, window, false);

  auto watch = skylight::watch_order(window);
  const auto name = app_name(pid);
  auto outcome = [&]() -> Result<void> {
    // The reads above take a while on a slow application; after a stop nothing is brought forward.
    if (auto r = check_stop(batch.stop_generation); !r) return r;
    if (!bring_forward(pid, window)) {
      return fail(error::Code::NoWindow,
                  fmt::format("{} did not come to the front with window {} for the press; nothing was pressed", name,
                              window));
    }
    raise_window(pid, window, [&batch] { return STOPS.load() != batch.stop_generation; });
    const auto start = clock::now();
    const auto deadline = start + LEND_WAIT;
    std::uint64_t order_events = 0;
    for (;;) {
      auto shown = exposed_lent(batch, points, error::Code::UnsupportedInBackground);
      if (shown) {
        trace::line("lend: window {} in front for real input after {} order events and {} ms", window, order_events,
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
        return {};
      }
      if (shown.error().code != error::Code::UnsupportedInBackground) return shown;
      if (!watch) {
        return fail(error::Code::UnsupportedInBackground,
                    fmt::format("{}; this macOS gives no window-order notification, so the helper cannot wait for {} "
                                "to bring the window in front",
                                shown.error().context, name));
      }
      // Checked again only when the window server says the window was ordered in.
      if (watch->receive_until(deadline)) {
        ++order_events;
        continue;
      }
      return fail(error::Code::UnsupportedInBackground,
                  fmt::format("{}; the window was not in front {} ms after {} was activated", shown.error().context,
                              LEND_WAIT.count(), name));
    }
  }();
  watch.reset();

  if (!outcome) {
    give_back(batch, outcome.error().code);
    return outcome;
  }
  batch.notes.push_back(fmt::format(
      "{} came to the front with window {} for the press, because macOS gives a held mouse button only to the window "
      "in front; {} is put back in front when the press ends",
      name, window, person > 0 ? app_name(person) : std::string("the person's application")));
  return {};
}

void give_back_lent(Batch& batch, std::optional<error::Code> code) {
  if (!batch.lent) return;
  // What the lend took is given back also after a stop: the reads below must not be cut by one.
  const ax::StopScope lifted = ax::StopScope::lifted();
  Lent lent = std::move(*batch.lent);
  batch.lent.reset();

  // Keys pressed during the lend went down in the lent application; they come up there too. Keys
  // held from before stay held.
  for (std::size_t i = batch.held.size(); i > lent.held_before; --i) {
    const Held entry = batch.held[i - 1];
    if (entry.kind != Held::Kind::Key) continue;
    batch.held.erase(batch.held.begin() + static_cast<std::ptrdiff_t>(i - 1));
    if (batch.repeat_candidate && batch.repeat_candidate->first == entry.key) batch.repeat_candidate.reset();
    auto event = key_event(entry.key.modifier_flag != 0, entry.key.keycode, false, held_flags(batch));
    if (event) post_unchecked(batch, **event);
  }

  const pid_t person = lent.record ? lent.record->person.person : 0;
  const bool paused = code == error::Code::Paused;
  const bool stopped = code == error::Code::Stopped;
  // Keys the person pressed leave the pointer and the window order where the lend put them, so
  // those are given back; only the person's own pointer input makes the pointer theirs.
  const bool persons_pointer = paused && !is_key(PERSON_EVENT.load());
  if (!persons_pointer) {
    (void)ev::warp_pointer(ev::Point{lent.person_pointer.x, lent.person_pointer.y});
    if (lent.focused && *lent.focused != lent.window) raise_window(lent.pid, *lent.focused);
  }
  // The person's own press keeps what it is pressing in front. Otherwise, after the person's input
  // or a stop, no later check will bring their application back, so it happens here.
  if ((paused && !is_mouse_down(PERSON_EVENT.load())) || stopped) {
    if (frontmost_pid() == lent.pid) {
      const bool brought = bring_back(person);
      if (paused) {
        trace::line("lend: the person's input was not a press; bringing back {}: {}", person, brought);
      } else {
        trace::line("lend: stopped during the press; bringing back {}: {}", person, brought);
      }
    }
  }
  trace::line("lend: window {} given back after {}", lent.window,
              code ? std::string(error::wire_name(*code)) : std::string("none"));

  if (lent.record) {
    lent.record->window_addressed = false;
    lent.record->window_primed = false;
    batch.guard.put(std::move(*lent.record));
  }
  batch.key_window.reached = false;
  if (!paused && !stopped) {
    if (auto borrowed = batch.guard.borrow()) (void)(*borrowed)->person.check(false);
  }
}

}  // namespace macos::input
