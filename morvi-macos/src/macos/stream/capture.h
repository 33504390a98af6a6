// Display and window capture for streams: finds the main display or one window in the shareable
// content, chooses the capture size, runs a capture stream whose output hands every complete
// frame to the stream's Source, and watches a captured window for closing and resizing.
//
// The starts block their caller (up to 3 s for the content, 3 s for the stream start).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "error.h"
#include "macos/stream/pipeline.h"
#include "platform/capture.h"
#include "platform/dispatch.h"
#include "platform/types.h"

namespace macos::stream::capture {

// The output and delegate of one capture stream: complete and started frames go to the Source,
// a stop ends it.
class StreamOutput final : public platform::capture::StreamOutput, public platform::capture::StreamDelegate {
 public:
  explicit StreamOutput(std::shared_ptr<Source> source) : source_(std::move(source)) {}

  void stream_did_output_sample_buffer(platform::capture::Stream& stream, const platform::capture::SampleBuffer& sample,
                                       platform::capture::OutputType type) override;
  void stream_did_stop_with_error(platform::capture::Stream& stream,
                                  const std::optional<platform::capture::Error>& error) override;

 private:
  std::shared_ptr<Source> source_;
};

// One running capture stream. Dropping it asks the stream to stop without waiting, then lets go
// of the stream, the output and the queue, in that order.
struct Capture {
  std::shared_ptr<platform::capture::Stream> stream;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<platform::dispatch::Queue> queue;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  Capture() = default;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();
};

inline constexpr std::uint32_t DISPLAY_FRAME_RATE = 66;

// The configuration of a stream capture of width x height pixels.
platform::capture::Configuration configuration(std::uint64_t width, std::uint64_t height, std::uint32_t frame_rate,
                                               std::optional<platform::Rect> destination = std::nullopt);

// The display's capture size: fitted into 1920 x 1080, never enlarged, even sides, at least 2.
std::pair<std::uint64_t, std::uint64_t> display_size(std::uint64_t native_width, std::uint64_t native_height);

// Configures and starts one capture stream fed to `source`.
Result<std::unique_ptr<Capture>> open(std::shared_ptr<const platform::capture::ContentFilter> filter,
                                      std::uint64_t width, std::uint64_t height, std::uint32_t frame_rate,
                                      std::shared_ptr<Source> source);

// Captures the main display.
Result<std::unique_ptr<Capture>> start(const std::shared_ptr<Source>& source);

}  // namespace macos::stream::capture

namespace macos::stream::window {

inline constexpr std::uint32_t WINDOW_FRAME_RATE = 24;

// A window's capture size: fitted into 1280 x 800, never enlarged, even sides, at least 64.
std::pair<std::uint64_t, std::uint64_t> capture_size(std::uint64_t native_width, std::uint64_t native_height);

// Where a window of w x h points is drawn inside a capture of width x height pixels: as large as
// fits, its aspect kept, centred.
platform::Rect letterbox(std::uint64_t width, std::uint64_t height, double w, double h);

// What the owner of a window capture and its watch thread share: the stop flag (which also
// cuts the watch's sleep short) and the capture, which the watch reconfigures under the lock.
struct Shared {
  std::mutex mutex;
  std::condition_variable_any wake;
  bool stop = false;
  std::unique_ptr<capture::Capture> capture;
};

// A window capture with the thread that watches the window. Dropping it stops the thread, waits
// for it, then stops the capture.
struct WindowCapture {
  std::shared_ptr<Shared> shared;
  std::thread thread;

  WindowCapture() = default;
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;
  ~WindowCapture();
};

struct Started {
  std::unique_ptr<WindowCapture> capture;
  std::uint64_t width = 0;  // the window's native pixel size
  std::uint64_t height = 0;
};

// Captures one window and starts its watch thread.
Result<Started> start(std::uint32_t window, const std::shared_ptr<Source>& source);

}  // namespace macos::stream::window
