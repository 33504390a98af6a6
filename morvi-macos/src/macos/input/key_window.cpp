// Reaching the key window of a background application and routing its keys. The waits for the
// application's notifications and the restore at the end of a batch are in key_window_notes.cpp.
#include "macos/input/key_window.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/ax.h"
#include "macos/ax/windows.h"
#include "macos/input/addressing.h"
#include "macos/input/guard.h"
#include "macos/input/pointer.h"
#include "macos/input/post.h"
#include "macos/input/tap.h"
#include "macos/skylight.h"
#include "macos/trace.h"

namespace macos::input {

namespace {

namespace ev = platform::events;

template <typename T>
std::string shown(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : std::string("none");
}

// Where the batch's events go: its delivery pid and window; none without a guard record.
std::optional<Delivery> guarded_delivery(Batch& batch) {
  auto record = batch.guard.borrow();
  if (!record) return std::nullopt;
  return Delivery{(*record)->delivery_pid, (*record)->delivery_window};
}

bool contains(const model::Bounds& b, double x, double y) {
  return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}

bool near(const model::Bounds& a, const model::Bounds& b) {
  return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.width - b.width) <= 1 &&
         std::abs(a.height - b.height) <= 1;
}

// The responsible pid when it is another process than `pid` and equals `host`.
bool hosted_by(pid_t pid, pid_t host) {
  const auto responsible = responsible_pid(pid);
  return responsible && *responsible != pid && *responsible == host;
}

bool holds_a_key(const Batch& batch) {
  return std::ranges::any_of(batch.held, [](const Held& h) { return h.kind == Held::Kind::Key; });
}

// ` "title"` of the window, from accessibility first, then the window list; empty without one.
std::string title_suffix(pid_t pid, std::uint32_t window) {
  for (const auto& w : ax::app_windows(pid)) {
    if (w.number == window && !w.title.empty()) return fmt::format(" \"{}\"", w.title);
  }
  if (auto listed = windows::on_screen()) {
    for (const auto& w : *listed) {
      if (w.number == window && w.title && !w.title->empty()) return fmt::format(" \"{}\"", *w.title);
    }
  }
  return {};
}

std::string read_trace(const Result<ax::Keyboard>& facts) {
  if (!facts) return fmt::format("{}: {}", error::name(facts.error().code), facts.error().context);
  return fmt::format("window {} field {}", shown(facts->window),
                     facts->holder ? std::to_string(facts->holder->window) : std::string("none"));
}

// What the current step had already delivered when its keys were refused.
std::string delivered_so_far(const Batch& batch) {
  if (batch.step_key_events == 0) return "no keyboard event of this action was sent";
  if (batch.step_keys == 0) {
    return batch.step_key_events == 1 ? "only the modifier was pressed and it was released; nothing reached the window"
                                      : "only modifiers were pressed and they were released; nothing reached the window";
  }
  if (!batch.step_typed) {
    if (batch.step_keys == 1)
      return "this action had already sent 1 key press, and no further key went down; held modifiers were released";
    return fmt::format(
        "this action had already sent {} key presses, and no further key went down; held modifiers were released",
        batch.step_keys);
  }
  return fmt::format("{} character{} of the text had been sent, and no further key-down was sent", *batch.step_typed,
                     *batch.step_typed == 1 ? "" : "s");
}

// The target holds the keyboard and the focus record and primer pair have not gone out yet.
Result<void> prime_holder(Batch& batch, const Delivery& to) {
  if (!skylight::focus_window(to.pid, to.window, true))
    return fail(error::Code::NoWindow,
                fmt::format("The activation record could not be delivered to window {}; nothing was sent", to.window));
  auto pair = primer(to.window, ev::Point{batch.frame.x, batch.frame.y});
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (auto r = post(batch, *pair->first); !r) return r;
  post_unchecked(batch, *pair->second);
  batch.key_window.reached = true;
  trace::line("key window: {} window {} holds the keyboard; activation record and primer sent", to.pid, to.window);
  batch.key_window.recheck = false;
  return {};
}

}  // namespace

bool holds_key(Batch& batch, const model::Target& target, const Result<ax::Keyboard>& facts) {
  if (!facts) return false;
  if (const auto x = facts->window) {
    if (*x == target.window_id || batch.key_window.twin == x) return true;
    auto same = ax::resolves_to(target, *x);
    if (same && *same) {
      batch.key_window.twin = *x;
      return true;
    }
    return false;
  }
  if (facts->holder && facts->holder->bounds) {
    const auto& h = *facts->holder;
    const double cx = h.bounds->x + h.bounds->width / 2;
    const double cy = h.bounds->y + h.bounds->height / 2;
    std::optional<std::uint32_t> under;
    if (auto stacked = windows::stack()) {
      for (const auto& s : *stacked) {
        if (s.pid != target.pid || s.layer != 0 || s.number == h.window) continue;
        if (contains(s.bounds, cx, cy)) {
          under = s.number;
          break;
        }
      }
    }
    // A sheet or panel drawn over the target window holds the keyboard for it.
    if (under == target.window_id) {
      const auto owner = skylight::window_owner(h.window);
      if (owner && (*owner == target.pid || hosted_by(*owner, target.pid))) return true;
    }
  }
  return windows::sole_window(target.pid, target.window_id);
}

std::optional<std::string> route_keys(Batch& batch, const model::Target& target, const Result<ax::Keyboard>& facts) {
  std::optional<pid_t> route;
  if (facts && (facts->holder || facts->window)) {
    const std::uint32_t w = facts->holder ? facts->holder->window : *facts->window;
    const auto owner = skylight::window_owner(w);
    if (owner && *owner == target.pid) {
      const auto frames = windows::all_frames();
      for (const auto sheet : facts->sheets) {
        const auto s = std::ranges::find_if(frames, [&](const windows::Frame& f) { return f.number == sheet; });
        if (s == frames.end()) continue;
        for (const auto& f : frames) {
          if (f.number == s->number || f.pid == s->pid || !near(f.bounds, s->bounds)) continue;
          const auto p = static_cast<pid_t>(f.pid);
          if (p == target.pid || !is_service_bundle(bundle_of(p)) || !hosted_by(p, target.pid)) continue;
          std::vector<std::string> ids;
          for (const auto id : facts->sheets) ids.push_back(std::to_string(id));
          trace::line("key window: sheet [{}] is drawn by {} for {}; keys go to {}", fmt::join(ids, ", "), p,
                      target.pid, p);
          route = p;
          break;
        }
        if (route) break;
      }
    } else {
      trace::line("key window: the focused field is in window {} owned by {}", w, shown(owner));
      if (owner) {
        std::vector<std::uint32_t> focused;
        if (facts->window) focused.push_back(*facts->window);
        focused.insert(focused.end(), facts->sheets.begin(), facts->sheets.end());
        const bool same_window = facts->window == w || windows::twin_of(w, focused).has_value();
        if (same_window && hosted_by(*owner, target.pid)) {
          trace::line("key window: {} hosts that window for {}; keys go to {}", *owner, target.pid, *owner);
          route = *owner;
        } else {
          return fmt::format(
              "the focused field is in window {} of {} (pid {}), not in this handle's application, so keys sent to "
              "window {} would not reach it. Open a handle on that application with app() and type into the field "
              "through it",
              w, app_name(*owner), *owner, target.window_id);
        }
      }
    }
  }
  auto& current = batch.key_window.routed_pid;
  if (route == current || !holds_a_key(batch)) {
    current = route;
    return std::nullopt;
  }
  return fmt::format("keys held down by this batch went to pid {}, and the keyboard now belongs to pid {}; release them "
                     "with keyUp before the next key",
                     current.value_or(target.pid), route.value_or(target.pid));
}

Result<void> reach_key_window(Batch& batch) {
  const auto* target = batch.surface.target();
  if (!target || !batch.guard.has()) return {};
  const auto to = guarded_delivery(batch);
  if (!to) return {};
  // A slow application's reads must not hold a stop back: every read below asks the stop before
  // each message. A read the stop cut is no answer, so the stop is checked after each read and
  // before anything is sent or refused on what was read.
  const ax::StopScope reads(stop_check(batch));
  if (!batch.key_window.prior_noted) note_original_key(batch, to->pid);
  batch.key_window.touched = true;

  const auto facts = ax::keyboard(target->pid);
  trace::line("key window: read {}", read_trace(facts));
  const bool holds = holds_key(batch, *target, facts);
  if (auto r = check_stop(batch.stop_generation); !r) return r;
  std::optional<std::string> reason;
  if (holds) {
    reason = route_keys(batch, *target, facts);
    if (!reason) {
      if (!batch.key_window.reached) return prime_holder(batch, *to);
      batch.key_window.recheck = false;
      return {};
    }
  }

  const bool in_front = frontmost_pid() == target->pid;
  if (in_front && typed_in(target->pid))
    return fail(error::Code::Paused,
                fmt::format("The person pressed a key or mouse button in {} less than 1500 ms ago while it is in front, "
                            "and making window {} key would take their keyboard; nothing more was sent",
                            app_name(target->pid), target->window_id));

  if (!reason && facts && facts->window && *facts->window != target->window_id && in_front &&
      skylight::window_owner(*facts->window) == target->pid) {
    const auto x = *facts->window;
    const auto name = app_name(target->pid);
    reason = fmt::format(
        "window {}{} of {} holds the person's keyboard while {} is in front, and an application has one key window, "
        "so making window {} key would move their typing into it. Write a field's text with setValue, act through "
        "clicks and element actions, or retry the keys after the person switches to another application",
        x, title_suffix(target->pid, x), name, name, target->window_id);
  }

  if (!reason) {
    auto seen = make_key(batch, target->window_id, true, ev::Point{batch.frame.x, batch.frame.y});
    if (!seen) return std::unexpected(std::move(seen.error()));
    const auto facts2 = ax::keyboard(target->pid);
    const bool holds2 = holds_key(batch, *target, facts2);
    if (auto r = check_stop(batch.stop_generation); !r) return r;
    if (holds2) {
      reason = route_keys(batch, *target, facts2);
      if (!reason) {
        batch.key_window.recheck = false;
        return {};
      }
    }
    if (!reason) {
      const auto prefix =
          *seen ? fmt::format("after it was asked to make this handle's window {} key,", target->window_id)
                : fmt::format("after it was asked to make this handle's window {} key, the application reported no "
                              "key-window change within {} ms, and",
                              target->window_id, KEY_NOTE_WAIT.count());
      if (!facts2) {
        reason = fmt::format(
            "{} the application's key window could not be read ({}), so nothing shows where the key would go. The "
            "application may be busy: observe it, then retry once",
            prefix, error::to_string(facts2.error()));
      } else if (const auto y = facts2->window) {
        reason = fmt::format(
            "{} window {}{} holds the keyboard, which happens while an application-modal dialog is open or right "
            "after another window of the application was made key. Observe window {} with at() and answer what it "
            "shows",
            prefix, *y, title_suffix(target->pid, *y), *y);
      } else {
        reason = fmt::format(
            "{} the application reported no key window, so nothing shows where the key would go. Observe the "
            "application, then retry once",
            prefix);
      }
    }
  }
  if (auto r = check_stop(batch.stop_generation); !r) return r;
  return fail(error::Code::UnsupportedInBackground, fmt::format("keyboard: {}; {}", *reason, delivered_so_far(batch)));
}

}  // namespace macos::input
