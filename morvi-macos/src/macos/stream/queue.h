// One viewer's queue of encoded frames: bounded by frames and bytes, and kept decodable by
// refusing delta frames until a key frame follows a start or an overflow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "macos/stream/notify.h"
#include "viewer_protocol/codec.h"

namespace macos::stream::queue {

inline constexpr std::size_t MAX_FRAMES = 8;
inline constexpr std::size_t MAX_BYTES = 8 * 1024 * 1024;

// One encoded frame as every viewer of an encoding receives it; the message is shared, never copied.
struct EncodedFrame {
  morvi_protocol::SharedBytes message;  // the encoded VideoFrame message
  std::uint64_t pts = 0;                // microseconds
  std::uint32_t surface_gen = 0;
  std::uint32_t id = 0;
  bool key = false;

  std::size_t size() const { return message ? message->size() : 0; }
};

class ViewerQueue {
 public:
  void admit(EncodedFrame frame);
  std::optional<EncodedFrame> take();

  std::uint64_t dropped() const;
  bool waiting_for_key() const;
  bool key_needed() const;
  std::size_t queued_frames() const;
  std::size_t queued_bytes() const;

  // What a viewer's statistics tick reads, under one lock.
  struct Figures {
    std::size_t frames = 0;
    std::size_t bytes = 0;
    std::uint64_t dropped = 0;
  };
  Figures figures() const;
  // Reads and clears the key-needed flag.
  bool take_key_needed();

  // Wakes the session when a frame is there; a wake-up with nobody waiting is kept.
  Notify& notifier() { return notifier_; }

 private:
  mutable std::mutex mutex_;
  std::deque<EncodedFrame> frames_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool waiting_for_key_ = true;
  bool key_needed_ = false;
  Notify notifier_{Notify::Kind::KeepsPermit};
};

}  // namespace macos::stream::queue
