#include "macos/presence/cursor.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "macos/presence/cursor_overlay.h"
#include "platform/own_windows.h"
#include "platform/run_loop.h"

namespace macos::cursor {
namespace {

// Bounded queue standing for the channel; the sending and receiving ends share it.
struct Channel {
  std::mutex mutex;
  std::deque<Message> messages;
};

struct Slots {
  std::mutex mutex;
  std::shared_ptr<Channel> channel;  // set once by install
  std::shared_ptr<platform::Timer> timer;
  std::mutex acting_mutex;
  std::optional<std::string> acting;
};

Slots& slots() {
  static auto* s = new Slots();  // never destroyed: senders may run during exit
  return *s;
}

std::shared_ptr<Channel> channel() {
  std::lock_guard lock(slots().mutex);
  return slots().channel;
}

}  // namespace

void install() {
  auto fresh = std::make_shared<Channel>();
  auto& s = slots();
  {
    std::lock_guard lock(s.mutex);
    if (s.channel) return;  // the new channel is dropped
    s.channel = fresh;
  }
  platform::own_windows::set_activation_policy(platform::ActivationPolicy::Accessory);
  auto* overlays = new Overlays();  // owned by the timer for the life of the process
  auto timer = platform::make_timer_at(platform::clock::now(), std::chrono::milliseconds(8), [overlays] { tick(*overlays); }, true);
  if (auto* main = platform::RunLoop::main()) main->add_timer(timer, platform::COMMON_MODES);
  std::lock_guard lock(s.mutex);
  s.timer = std::move(timer);
}

void post(std::optional<std::string> name, Command command) {
  auto ch = channel();
  if (!ch) return;
  std::lock_guard lock(ch->mutex);
  if (ch->messages.size() >= CHANNEL_CAPACITY) return;
  ch->messages.push_back(Message{std::move(name), std::move(command)});
}

void send(Command command) {
  std::optional<std::string> name;
  if (!std::holds_alternative<End>(command) && !std::holds_alternative<Style>(command)) {
    std::lock_guard lock(slots().acting_mutex);
    name = slots().acting;
  }
  post(std::move(name), std::move(command));
}

Acting acting_for(std::optional<std::string> name) {
  {
    std::lock_guard lock(slots().acting_mutex);
    slots().acting = std::move(name);
  }
  Acting guard;
  guard.active_ = true;
  return guard;
}

Acting::~Acting() {
  if (!active_) return;
  std::lock_guard lock(slots().acting_mutex);
  slots().acting.reset();
}

std::vector<Message> drain() {
  std::vector<Message> out;
  auto ch = channel();
  if (!ch) return out;
  std::lock_guard lock(ch->mutex);
  out.reserve(ch->messages.size());
  for (auto& m : ch->messages) out.push_back(std::move(m));
  ch->messages.clear();
  return out;
}

}  // namespace macos::cursor
