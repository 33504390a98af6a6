#include "macos/stream/queue.h"

#include <utility>

namespace macos::stream::queue {

void ViewerQueue::admit(EncodedFrame frame) {
  std::unique_lock lock(mutex_);
  if (frame.key) {
    // Everything older is stale once a key frame is there; a key frame is never refused.
    dropped_ += frames_.size();
    frames_.clear();
    bytes_ = frame.size();
    frames_.push_back(std::move(frame));
    waiting_for_key_ = false;
    key_needed_ = false;
  } else if (waiting_for_key_) {
    ++dropped_;
    return;
  } else {
    bytes_ += frame.size();
    frames_.push_back(std::move(frame));
    if (frames_.size() > MAX_FRAMES || bytes_ > MAX_BYTES) {
      dropped_ += frames_.size();
      frames_.clear();
      bytes_ = 0;
      waiting_for_key_ = true;
      key_needed_ = true;
      return;  // the session asks for a key frame at its next turn
    }
  }
  lock.unlock();
  notifier_.notify();
}

std::optional<EncodedFrame> ViewerQueue::take() {
  std::lock_guard lock(mutex_);
  if (frames_.empty()) return std::nullopt;
  EncodedFrame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.size();
  return frame;
}

std::uint64_t ViewerQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool ViewerQueue::waiting_for_key() const {
  std::lock_guard lock(mutex_);
  return waiting_for_key_;
}

bool ViewerQueue::key_needed() const {
  std::lock_guard lock(mutex_);
  return key_needed_;
}

std::size_t ViewerQueue::queued_frames() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

std::size_t ViewerQueue::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

ViewerQueue::Figures ViewerQueue::figures() const {
  std::lock_guard lock(mutex_);
  return Figures{frames_.size(), bytes_, dropped_};
}

bool ViewerQueue::take_key_needed() {
  std::lock_guard lock(mutex_);
  return std::exchange(key_needed_, false);
}

}  // namespace macos::stream::queue
