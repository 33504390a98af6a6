// Between a capture and its viewers: the Source that hands the latest captured frame to every
// encoding, the Inbox one encoder thread waits on, and the Hub through which an encoding
// publishes frames, its failure and its encode times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "macos/stream/notify.h"
#include "macos/stream/queue.h"
#include "platform/capture.h"
#include "platform/clock.h"

namespace macos::stream {

// Monotonic microseconds on the process clock (stops while the machine sleeps); the time base of
// capture times, presentation times and latency figures.
std::uint64_t now_us();

// (p50, p95) of the samples: the element at round(q x (n - 1)) of the sorted list; (0, 0) for none.
std::pair<std::uint32_t, std::uint32_t> percentiles(std::vector<std::uint32_t> samples);

struct EndReason {
  std::string message;
  std::uint16_t code = 0;
  friend bool operator==(const EndReason&, const EndReason&) = default;
};

struct CapturedFrame {
  std::shared_ptr<platform::capture::PixelBuffer> buffer;
  std::uint64_t captured_us = 0;
};

class Inbox {
 public:
  // The newest frame replaces one the encoder has not taken yet.
  void offer(CapturedFrame frame);
  void request_key();
  // The first reason is kept.
  void end(std::uint16_t code, std::string message);
  // The encoding is being dropped: the encoder leaves at its next look.
  void stop();

  // What the encoder takes at one turn.
  struct Work {
    bool stopped = false;
    std::optional<EndReason> end{};
    std::optional<CapturedFrame> frame{};
    bool key = false;
  };
  // Blocks until the encoder has something to do: a stop, an end, a key request it can serve
  // (a pending frame, or `have_last`), or a pending frame once `deadline` (if any) has passed.
  Work wait(bool have_last, std::optional<platform::clock::Instant> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<CapturedFrame> pending_;
  bool key_request_ = false;
  std::optional<EndReason> end_;
  bool stop_ = false;
};

class Source {
 public:
  void offer(std::shared_ptr<platform::capture::PixelBuffer> buffer, std::uint64_t captured_us);
  void end(std::uint16_t code, std::string message);
  // A new encoding's inbox starts from the latest frame and learns an end already given.
  void add(const std::shared_ptr<Inbox>& inbox);
  void remove(const std::shared_ptr<Inbox>& inbox);
  std::optional<EndReason> end_reason() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Inbox>> inboxes_;
  std::optional<CapturedFrame> latest_;
  std::optional<EndReason> end_;
};

class Hub {
 public:
  static constexpr std::size_t ENCODE_TIMES = 120;

  std::shared_ptr<queue::ViewerQueue> attach();
  // Logs, keeps the first failure, and wakes the sessions waiting now.
  void end(std::uint16_t code, std::string message);
  std::optional<EndReason> failure() const;
  std::pair<std::uint32_t, std::uint32_t> encode_percentiles() const;

  void record_encode_time(std::uint32_t us);
  // The queues still alive, in the order attached (dead ones are forgotten).
  std::vector<std::shared_ptr<queue::ViewerQueue>> live_queues();
  std::uint64_t encoder_dropped() const { return encoder_dropped_.load(); }
  void count_encoder_drop() { ++encoder_dropped_; }

  // Wakes only the sessions that wait at that moment.
  Notify& notifier() { return notifier_; }

 private:
  mutable std::mutex times_mutex_;
  std::deque<std::uint32_t> times_;
  mutable std::mutex failure_mutex_;
  std::optional<EndReason> failure_;
  std::atomic<bool> ended_{false};
  std::mutex queues_mutex_;
  std::vector<std::weak_ptr<queue::ViewerQueue>> queues_;
  Notify notifier_{Notify::Kind::CurrentWaiters};
  std::atomic<std::uint64_t> encoder_dropped_{0};
};

}  // namespace macos::stream
