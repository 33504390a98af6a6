// The screenshot stream cache: capture streams that keep running between observations, the
// output through which the platform hands each stream's frames and its stop to the capture that
// waits, and the ways streams leave the cache (replaced, evicted, reaped when idle, forgotten,
// stopped all). A stream stops its capture when its entry is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "macos/capture/filters.h"
#include "model/bounds.h"
#include "model/target.h"
#include "platform/capture.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace macos::capture {

// What a cached stream is filed under: the screen (kind 0 alone), or one window of one process.
struct SurfaceKey {
  std::uint32_t kind = 0;  // 0 the screen, 1 a window
  std::int32_t pid = 0;
  std::uint32_t window_id = 0;

  static SurfaceKey of(const model::Surface& surface);
  // The screen's key matches any screen key whatever its pid and window id.
  bool matches(const SurfaceKey& other) const {
    return kind == other.kind && (kind == 0 || (pid == other.pid && window_id == other.window_id));
  }
};

// One frame: a retained pixel buffer, released with the last reference.
struct Frame {
  std::shared_ptr<platform::capture::PixelBuffer> buffer;
};

// What the output hands to a waiting capture.
struct Latest {
  std::optional<std::string> stopped;  // the stop text, once the platform stopped the stream
  std::shared_ptr<const Frame> frame;  // the latest complete frame; replaced, never cleared
  std::uint64_t callbacks = 0;         // sample callbacks and stops received
};

struct Slot {
  std::mutex mutex;
  std::condition_variable_any changed;  // woken, all waiters, on every callback
  Latest latest;
};

// The stream's output and delegate: records frames and the stop in its slot.
class Output final : public platform::capture::StreamOutput, public platform::capture::StreamDelegate {
 public:
  explicit Output(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  static std::shared_ptr<Output> make(std::shared_ptr<Slot> slot) { return std::make_shared<Output>(std::move(slot)); }

  void stream_did_output_sample_buffer(platform::capture::Stream& stream, const platform::capture::SampleBuffer& sample,
                                       platform::capture::OutputType type) override {
    stream_did_output(stream, sample, type);
  }
  void stream_did_stop_with_error(platform::capture::Stream& stream,
                                  const std::optional<platform::capture::Error>& error) override {
    stream_did_stop(stream, error);
  }

  void stream_did_output(platform::capture::Stream& stream, const platform::capture::SampleBuffer& sample,
                         platform::capture::OutputType type);
  void stream_did_stop(platform::capture::Stream& stream, const std::optional<platform::capture::Error>& error);

 private:
  std::shared_ptr<Slot> slot_;
};

// The stop text of a stop that came without an error.
inline constexpr std::string_view STOP_WITHOUT_ERROR = "the stream stopped without reporting an error";

// One cached stream. Dropping it stops the capture, then releases the stream, the output, the
// queue and the slot, in that order.
struct Running {
  platform::clock::Instant last_use{};
  std::shared_ptr<platform::capture::Stream> stream;
  std::shared_ptr<Output> output;
  std::shared_ptr<platform::dispatch::Queue> queue;
  std::shared_ptr<Slot> slot;
  Geometry geometry;
  SurfaceKey key;

  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();
};

// The capture stream cache: at most this many streams, one per surface key.
inline constexpr std::size_t MAX_STREAMS = 8;

// A new stream of the surface whose capture has started, within the time left to `deadline`.
Result<std::unique_ptr<Running>> start(const model::Surface& surface, const Mode& mode, const SurfaceKey& key,
                                       platform::clock::Instant deadline);

// Puts a started stream at the end of the cache, first evicting the earliest inserted when the
// cache is full.
void insert(std::unique_ptr<Running> entry);

// A cached stream to reuse: its slot and geometry.
struct Reused {
  std::shared_ptr<Slot> slot;
  Geometry geometry;
};

// The first entry of the key with exactly this rectangle and mode whose stream has not stopped:
// its last use becomes now. With none, every entry of the key is removed and stopped.
std::optional<Reused> lookup(const SurfaceKey& key, const model::Bounds& rect, const Mode& mode);

// Removes and stops every stream of the surface's key.
void forget(const model::Surface& surface);
// Removes and stops every stream.
void stop_all();
// Removes and stops every stream unused for at least 120 seconds.
void reap();
// Runs reap() once on the utility queue 121 seconds from now.
void schedule_reap();

// The keys of the cached streams in insertion order (trace lines and tests).
std::vector<SurfaceKey> cached();

}  // namespace macos::capture
