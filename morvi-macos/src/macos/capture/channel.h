// A one-shot answer channel between a platform completion handler and the capture that waits
// for it: room for one answer, sending never waits, and the receiver tells a wait that ran out
// of time from a sender that was dropped without answering.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/clock.h"

namespace macos::capture {

enum class RecvError : std::uint8_t { TimedOut, Closed };

// The texts that fill "... did not complete within 2 seconds: {}".
constexpr std::string_view text(RecvError e) {
  return e == RecvError::TimedOut ? "timed out waiting on channel" : "channel is empty and sending half is closed";
}

namespace channel_detail {
template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace channel_detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Hands the answer over without waiting. False when nobody waits any more or an answer is
  // already there; the value is then dropped here.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone || state_->value) return false;
      state_->value.emplace(std::move(value));
    }
    state_->cv.notify_all();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->cv.notify_all();
    state_.reset();
  }
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    // An answer that arrives later is dropped by its sender; one already here goes now.
    std::optional<T> late;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      late = std::move(state_->value);
    }
  }

  // The answer, or why there is none by `deadline` (platform::clock).
  std::expected<T, RecvError> receive_until(platform::clock::Instant deadline) {
    std::unique_lock lock(state_->mutex);
    platform::clock::wait_until(state_->cv, lock, deadline, [&] { return state_->value || state_->sender_gone; });
    if (state_->value) {
      T out = std::move(*state_->value);
      state_->value.reset();
      return out;
    }
    return std::unexpected(state_->sender_gone ? RecvError::Closed : RecvError::TimedOut);
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace macos::capture
