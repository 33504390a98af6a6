// One H.264 compression session for the viewer pipeline: opened for live viewing (Main 4.2, no
// reordering, no periodic key frames, BT.709, letterboxing), proven with one black key frame,
// falling back from low-latency rate control to plain real-time mode, and encoding one frame at a
// time into Annex B access units with the parameter sets in front of every key frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "macos/stream/annexb.h"
#include "platform/video.h"

namespace macos::stream::encode {

enum class Rate : std::uint8_t { LowLatency = 0, RealTime = 1 };

// "LowLatency" or "RealTime".
std::string_view name(Rate rate);

// What one encode produced.
struct Output {
  struct Frame {
    annexb::Bytes bytes;  // the access unit, Annex B
    bool key = false;     // a sync sample
    friend bool operator==(const Frame&, const Frame&) = default;
  };
  struct Dropped {
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Frame, Dropped, Failed> value;
};

// The hand-over point between the session's callback thread and the encoding thread.
struct Sink {
  std::mutex mutex;
  std::optional<Output> output;  // the latest callback's, until taken
  std::condition_variable_any ready;
  bool rewrite = false;  // RealTime: each key frame's SPS gains a no-reordering restriction
};

// The session's output callback; the reference is the Sink.
void emitted(void* reference, void* frame_reference, int status, std::uint32_t info_flags,
             const platform::video::SampleBuffer* sample);

struct ParameterSet {
  annexb::Bytes bytes;
  std::size_t count = 0;
  int nal_unit_header_length = 0;
};

// Parameter set `index` of the format description, or none when it cannot be read.
std::optional<ParameterSet> parameter_set(const platform::video::FormatDescription& description, std::size_t index);

class Encoder {
 public:
  // Low latency when it opens and passes the check, else real-time.
  static Result<Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t bit_rate,
                                std::uint32_t frame_rate);
  static Result<Encoder> open(std::uint32_t width, std::uint32_t height, std::uint32_t bit_rate,
                              std::uint32_t frame_rate, Rate rate);
  // Encodes a black '420v' frame of that size as a forced key frame.
  Result<void> check(std::uint32_t width, std::uint32_t height);
  // Blocks until the session delivers this frame or 2 s pass. One encode at a time.
  Result<Output> encode(std::shared_ptr<platform::capture::PixelBuffer> buffer, std::uint64_t pts_us,
                        bool force_key);

  Encoder(Encoder&& other) noexcept = default;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder();

  const std::string& name() const { return name_; }
  Rate rate() const { return rate_; }

 private:
  Encoder() = default;
  void drop();

  std::string name_;
  std::shared_ptr<platform::video::CompressionSession> session_;
  std::unique_ptr<Sink> sink_;  // its address is the callback's reference, so it must not move
  Rate rate_ = Rate::LowLatency;
};

}  // namespace macos::stream::encode
