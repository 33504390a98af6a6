#include "macos/input/tap.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/windows.h"
#include "macos/input/guard.h"
#include "macos/input/records.h"
#include "macos/trace.h"
#include "platform/events.h"
#include "platform/permissions.h"
#include "platform/run_loop.h"

namespace macos::input {

namespace et = event_type;

namespace {

constexpr std::string_view TIMED_OUT = "Main-thread event tap control timed out";
constexpr std::chrono::milliseconds ECHO{250};
constexpr std::chrono::seconds SWITCH{1};

constexpr std::uint64_t COMMAND = 0x100000, CONTROL = 0x40000, OPTION = 0x80000, SHIFT = 0x20000;

// The tap lives for the rest of the process; only the main thread reads or changes it.
std::shared_ptr<platform::events::Tap>& session_tap() {
  static auto* tap = new std::shared_ptr<platform::events::Tap>();
  return *tap;
}


bool mouse_down(std::uint32_t type) { return type == et::LEFT_DOWN || type == et::RIGHT_DOWN || type == et::OTHER_DOWN; }
bool dragged(std::uint32_t type) {
  return type == et::LEFT_DRAGGED || type == et::RIGHT_DRAGGED || type == et::OTHER_DRAGGED;
}

// The window a pointer event went to: the one the event names, else the first normal window of the
// stack under its location.
std::optional<std::uint32_t> pointer_window(const SessionEvent& event) {
  if (event.window_under >= 1 && event.window_under <= 0xFFFFFFFFLL) return static_cast<std::uint32_t>(event.window_under);
  auto stack = windows::stack();
  if (!stack) return std::nullopt;
  for (const auto& w : *stack) {
    const auto& b = w.bounds;
    if (w.layer == 0 && event.x >= b.x && event.y >= b.y && event.x < b.x + b.width && event.y < b.y + b.height)
      return w.number;
  }
  return std::nullopt;
}

bool possible_switch(const SessionEvent& event, const std::optional<std::string>& front_bundle) {
  if (mouse_down(event.type)) return true;
  if (event.type == et::FLAGS_CHANGED)
    return event.key_code == 54 || event.key_code == 55 || event.key_code == 59 || event.key_code == 62;
  if (event.type != et::KEY_DOWN) return false;
  if ((event.flags & (COMMAND | CONTROL)) != 0) return true;
  if (event.key_code == 99 || event.key_code == 118 || event.key_code == 160) return true;
  return front_bundle == "com.apple.dock" || front_bundle == "com.apple.Spotlight";
}

bool recent(const std::optional<Instant>& at, Instant now, platform::clock::Duration within) {
  return at && now - *at < within;
}

// Whether anything still needs the tap once a batch is over.
bool still_needed() {
  return LAUNCH_WATCHES.load() > 0 || driven();
}

}  // namespace

Result<void> install_tap() {
  auto tap = platform::events::create_listen_only_session_tap(
      TAP_MASK, [](platform::events::EventType type, const platform::events::Event& event) {
        observe_session_event(type, event);
      });
  if (!tap) {
    const auto code = platform::permissions::preflight_listen_event() ? error::Code::Internal : error::Code::PermissionDenied;
    return fail(code, "Listen-only session event tap could not be created");
  }
  auto source = tap->source();
  if (!source) return fail(error::Code::Internal, "Event tap run loop source creation failed");
  auto* main = platform::RunLoop::main();
  if (main == nullptr) return fail(error::Code::Internal, "Main run loop is unavailable");
  main->add_source(source, platform::DEFAULT_MODE);
  tap->enable(false);
  session_tap() = std::move(tap);
  TAP_INSTALLED.store(true);
  return {};
}

void observe_session_event(const SessionEvent& event) {
  const std::uint32_t type = event.type;
  if (type == et::TAP_DISABLED_BY_TIMEOUT || type == et::TAP_DISABLED_BY_USER_INPUT) {
    if (auto& tap = session_tap()) tap->enable(true);
    return;
  }
  if (event.user_data == MARKER) return;

  const auto now = platform::clock::now();
  if ((type == et::KEY_DOWN || type == et::KEY_UP || type == et::FLAGS_CHANGED) && event.source_pid != 0 &&
      event.source_pid != getpid()) {
    bool echo = false;
    {
      std::lock_guard lock(HOTKEY_AT.mutex);
      echo = recent(HOTKEY_AT.value, now, ECHO);
    }
    if (echo) {
      trace::line("tap: event type {} posted by pid {} right after a helper chord is not counted as the person", type,
                  event.source_pid);
      return;
    }
  }

  const bool press = mouse_down(type);
  const std::uint64_t press_number = press ? PRESSES.fetch_add(1) + 1 : PRESSES.load();

  if ((type == et::KEY_DOWN || press) && MENU_OPEN.load()) set_first(MENU_EVENT, type);

  // Only key downs and presses read the person's application; moves, drags and releases, the bulk
  // of the person's input, never pay for the workspace look-ups.
  const bool reads_front = type == et::KEY_DOWN || press;
  const pid_t front = reads_front ? frontmost_pid() : 0;
  const auto front_bundle = front > 0 ? bundle_of(front) : std::nullopt;
  pid_t person = front;
  if (is_service_bundle(front_bundle)) {
    if (auto host = responsible_pid(front)) person = *host;
  }

  if (possible_switch(event, front_bundle)) {
    std::lock_guard lock(SWITCHED.mutex);
    SWITCHED.value = now;
  }

  if ((type == et::KEY_DOWN || press) && person > 0) {
    std::lock_guard lock(TYPED.mutex);
    insert_typed(TYPED.value, person, now);
  }

  std::optional<std::uint32_t> window;
  if (press || dragged(type) || type == et::SCROLL) {
    window = pointer_window(event);
  } else if (type == et::KEY_DOWN && person > 0 && driven(person)) {
    window = ax::focused_window(person);
  }
  if (window) {
    {
      std::lock_guard lock(SHARED.mutex);
      insert_touch(SHARED.value, *window, now);
      for (auto& entry : SHARED.value.placing)
        if (entry.window == *window) entry.touched = true;
    }
    if (press) {
      std::lock_guard lock(PRESS_RING.mutex);
      push_press(PRESS_RING.value, {*window, press_number});
    }
  }

  if (WATCHING.load()) {
    if (TARGET_PID.load() == 0 || (window && *window == TARGET_WINDOW.load())) set_first(PERSON_EVENT, type);
  }
}

void observe_session_event(std::uint32_t type, const platform::events::Event& event) {
  namespace field = platform::events::field;
  using platform::events::integer_field;
  observe_session_event(SessionEvent{
      .type = type,
      .user_data = integer_field(event, field::SOURCE_USER_DATA),
      .source_pid = integer_field(event, field::SOURCE_UNIX_PROCESS_ID),
      .window_under = integer_field(event, field::WINDOW_UNDER_POINTER),
      .x = event.location.x,
      .y = event.location.y,
      .key_code = static_cast<std::uint16_t>(integer_field(event, field::KEYBOARD_KEYCODE)),
      .flags = event.flags,
  });
}

std::optional<bool> on_main(std::function<bool()> job) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<bool> answer;
    bool dropped = false;    // the job found itself off the main thread
    bool abandoned = false;  // the caller stopped waiting
  };
  auto slot = std::make_shared<Slot>();
  platform::main_queue::post([slot, job = std::move(job)] {
    std::lock_guard lock(slot->mutex);
    if (slot->abandoned) return;
    if (platform::is_main_thread())
      slot->answer = job();
    else
      slot->dropped = true;
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  platform::clock::wait_until(slot->done, lock, platform::clock::now() + MAIN_WAIT,
                              [&] { return slot->answer.has_value() || slot->dropped; });
  slot->abandoned = true;
  return slot->answer;
}

Result<void> watch(bool on) {
  auto answer = on_main([on] {
    auto& tap = session_tap();
    if (!tap && on) (void)install_tap();
    if (!tap) return false;
    tap->enable(on || still_needed());
    return true;
  });
  if (!answer) return fail(error::Code::Timeout, std::string(TIMED_OUT));
  if (!*answer)
    return fail(error::Code::PermissionDenied,
                "Input requires the listen-only session event tap, which Accessibility has not yet allowed");
  WATCHING.store(on);
  return {};
}

void release_tap_when_idle() {
  auto answer = on_main([] {
    if (auto& tap = session_tap(); tap && !BATCH_RUNNING.load() && !still_needed()) tap->enable(false);
    return true;
  });
  if (!answer)
    std::fputs(fmt::format("Releasing the session event tap after the foreground watch failed: {}\n",
                           error::Error(error::Code::Timeout, std::string(TIMED_OUT)))
                   .c_str(),
               stderr);
}

bool enable_for_launch_watch() {
  auto answer = on_main([] {
    auto& tap = session_tap();
    if (!tap) (void)install_tap();
    if (tap) tap->enable(true);
    return true;
  });
  return answer.has_value();
}

bool driven(std::optional<pid_t> pid) {
  std::lock_guard lock(DRIVEN.mutex);
  if (!pid) return !DRIVEN.value.empty();
  return std::find(DRIVEN.value.begin(), DRIVEN.value.end(), *pid) != DRIVEN.value.end();
}

bool hotkey(std::uint16_t key_code, std::uint64_t flags) {
  const bool command = flags & COMMAND, control = flags & CONTROL, option = flags & OPTION, shift = flags & SHIFT;
  switch (key_code) {
    case 2:
    case 53: return command && option;
    case 12: return command && control;
    case 48:
    case 50: return command;
    case 49: return command || control;
    case 20:
    case 21:
    case 22:
    case 23: return command && shift;
    case 123:
    case 124:
    case 125:
    case 126: return control;
    default: return false;
  }
}

bool typed_in(pid_t pid) {
  const auto now = platform::clock::now();
  std::lock_guard lock(TYPED.mutex);
  std::optional<Instant> newest;
  for (const auto& entry : TYPED.value)
    if (entry.pid == pid && (!newest || entry.at > *newest)) newest = entry.at;
  return recent(newest, now, FRESH);
}

bool person_switched() {
  const auto now = platform::clock::now();
  std::lock_guard lock(SWITCHED.mutex);
  return recent(SWITCHED.value, now, SWITCH);
}

Placing placing(const std::vector<std::uint32_t>& windows) {
  {
    std::lock_guard lock(SHARED.mutex);
    SHARED.value.placing.clear();
    for (auto window : windows) SHARED.value.placing.push_back({window, false});
  }
  Placing handle;
  handle.live_ = true;
  return handle;
}

Placing& Placing::operator=(Placing&& other) noexcept {
  if (this != &other) {
    this->~Placing();
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

Placing::~Placing() {
  if (!live_) return;
  live_ = false;
  std::lock_guard lock(SHARED.mutex);
  SHARED.value.placing.clear();
}

bool Placing::touched(std::uint32_t window, pid_t pid) const {
  if (typed_in(pid)) return true;
  const auto now = platform::clock::now();
  std::lock_guard lock(SHARED.mutex);
  for (const auto& t : SHARED.value.touches)
    if (t.window == window && now - t.at < FRESH) return true;
  for (const auto& p : SHARED.value.placing)
    if (p.window == window && p.touched) return true;
  return false;
}

}  // namespace macos::input
