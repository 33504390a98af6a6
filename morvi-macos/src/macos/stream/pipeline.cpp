#include "macos/stream/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

namespace macos::stream {

std::uint64_t now_us() {
  const auto since = platform::clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::pair<std::uint32_t, std::uint32_t> percentiles(std::vector<std::uint32_t> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(std::round(q * static_cast<double>(samples.size() - 1)))];
  };
  return {at(0.5), at(0.95)};
}

// ---- inbox ----

void Inbox::offer(CapturedFrame frame) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(frame);  // a frame the encoder had no time for is skipped
  }
  wake_.notify_all();
}

void Inbox::request_key() {
  {
    std::lock_guard lock(mutex_);
    key_request_ = true;
  }
  wake_.notify_all();
}

void Inbox::end(std::uint16_t code, std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (!end_) end_ = EndReason{std::move(message), code};
  }
  wake_.notify_all();
}

void Inbox::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

Inbox::Work Inbox::wait(bool have_last, std::optional<platform::clock::Instant> deadline) {
  Work work;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stop_) {
      work.stopped = true;
      return work;
    }
    if (end_) {
      work.end.emplace(*end_);
      return work;
    }
    const bool due = !deadline || platform::clock::now() >= *deadline;
    if ((key_request_ && (pending_ || have_last)) || (!key_request_ && pending_ && due)) break;
    if (pending_ && !due) {
      platform::clock::wait_until(wake_, lock, *deadline);
    } else {
      wake_.wait(lock);
    }
  }
  work.frame.swap(pending_);
  work.key = key_request_;
  key_request_ = false;
  return work;
}

// ---- source ----

void Source::offer(std::shared_ptr<platform::capture::PixelBuffer> buffer, std::uint64_t captured_us) {
  std::lock_guard lock(mutex_);
  for (const auto& inbox : inboxes_) inbox->offer(CapturedFrame{buffer, captured_us});
  latest_ = CapturedFrame{std::move(buffer), captured_us};
}

void Source::end(std::uint16_t code, std::string message) {
  std::lock_guard lock(mutex_);
  for (const auto& inbox : inboxes_) inbox->end(code, message);
  if (!end_) end_ = EndReason{std::move(message), code};
}

void Source::add(const std::shared_ptr<Inbox>& inbox) {
  std::lock_guard lock(mutex_);
  if (latest_) inbox->offer(*latest_);
  if (end_) inbox->end(end_->code, end_->message);
  inboxes_.push_back(inbox);
}

void Source::remove(const std::shared_ptr<Inbox>& inbox) {
  std::lock_guard lock(mutex_);
  std::erase(inboxes_, inbox);
}

std::optional<EndReason> Source::end_reason() const {
  std::lock_guard lock(mutex_);
  return end_;
}

// ---- hub ----

std::shared_ptr<queue::ViewerQueue> Hub::attach() {
  auto queue = std::make_shared<queue::ViewerQueue>();
  std::lock_guard lock(queues_mutex_);
  queues_.push_back(queue);
  return queue;
}

void Hub::end(std::uint16_t code, std::string message) {
  fmt::print(stderr, "viewer pipeline: {} {}\n", code, message);
  {
    std::lock_guard lock(failure_mutex_);
    if (!failure_) failure_ = EndReason{std::move(message), code};
  }
  ended_.store(true);
  notifier_.notify();
}

std::optional<EndReason> Hub::failure() const {
  if (!ended_.load()) return std::nullopt;
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

std::pair<std::uint32_t, std::uint32_t> Hub::encode_percentiles() const {
  std::vector<std::uint32_t> copy;
  {
    std::lock_guard lock(times_mutex_);
    copy.assign(times_.begin(), times_.end());
  }
  return percentiles(std::move(copy));
}

void Hub::record_encode_time(std::uint32_t us) {
  std::lock_guard lock(times_mutex_);
  if (times_.size() >= ENCODE_TIMES) times_.pop_front();
  times_.push_back(us);
}

std::vector<std::shared_ptr<queue::ViewerQueue>> Hub::live_queues() {
  std::vector<std::shared_ptr<queue::ViewerQueue>> live;
  std::lock_guard lock(queues_mutex_);
  std::erase_if(queues_, [&](const std::weak_ptr<queue::ViewerQueue>& weak) {
    auto queue = weak.lock();
    if (!queue) return true;
    live.push_back(std::move(queue));
    return false;
  });
  return live;
}

}  // namespace macos::stream
