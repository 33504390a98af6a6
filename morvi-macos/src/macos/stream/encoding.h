// One encoder thread per encoded size of a capture: it takes the newest frame from its inbox,
// paces itself, encodes, and hands each encoded frame to every viewer queue of its hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "error.h"
#include "macos/stream/encode.h"
#include "macos/stream/pipeline.h"

namespace macos::stream {

// The surface generation of this process: four random bytes drawn at the first call that
// succeeds (a failed draw is not kept, so a later call tries again).
Result<std::uint32_t> surface_gen();

// The encoder thread's body. Leaves on stop (no failure), on the inbox's end, or when the
// encoder fails; every failure ends the hub.
void encode_loop(std::shared_ptr<Inbox> inbox, std::shared_ptr<Hub> hub, encode::Encoder encoder,
                 std::uint32_t surface_gen, std::optional<std::uint32_t> window, std::chrono::nanoseconds period);

class Encoding {
 public:
  // Starts an encoder of width x height fed by `source`; `period` paces it (zero: no pacing).
  static Result<std::unique_ptr<Encoding>> start(const std::shared_ptr<Source>& source, std::uint16_t width,
                                                 std::uint16_t height, std::uint32_t bit_rate,
                                                 std::uint32_t frame_rate, std::chrono::nanoseconds period,
                                                 std::optional<std::uint32_t> window);
  // Stops the thread and waits for it; the stream side removes the inbox from the source.
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::shared_ptr<Hub>& hub() const { return hub_; }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  std::size_t viewers = 0;  // kept by the stream side under its own lock

 private:
  Encoding() = default;

  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Inbox> inbox_;
  std::thread thread_;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

}  // namespace macos::stream
