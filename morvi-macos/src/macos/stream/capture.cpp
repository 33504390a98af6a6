#include "macos/stream/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "macos/capture/channel.h"
#include "macos/capture/filters.h"
#include "macos/stream/window_list.h"
#include "macos/thread_name.h"
#include "platform/permissions.h"
#include "platform/window_server.h"

namespace macos::stream::capture {
namespace pc = platform::capture;
using error::Code;

namespace {

constexpr auto ANSWER_WAIT = std::chrono::seconds(3);
constexpr std::uint16_t CLOSE_STOPPED = 1011;
constexpr const char* QUEUE_LABEL = "dev.morvi.macos.stream.viewer";

// The smaller of the operands, a NaN among them ignored (1 when all are NaN).
double fit_scale(double a, double b) {
  double s = 1;
  if (!std::isnan(a)) s = std::min(s, a);
  if (!std::isnan(b)) s = std::min(s, b);
  return s;
}

std::uint64_t to_unsigned(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Pixels of a point length, rounded half away from zero.
std::uint64_t pixels(double points, double scale) { return to_unsigned(std::round(points * scale)); }

error::Error permission_error() {
  return error::Error(Code::PermissionDenied, "Screen Recording permission is not granted");
}

error::Error enumeration_timeout() {
  return error::Error(Code::Timeout, "ScreenCaptureKit enumeration did not complete within 3 seconds");
}

struct DisplayPrepared {
  std::shared_ptr<const pc::ContentFilter> filter;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

Result<DisplayPrepared> prepare_display(const std::shared_ptr<const pc::ShareableContent>& content,
                                        const std::optional<pc::Error>& error, platform::DisplayId main) {
  if (error || !content) return std::unexpected(macos::capture::framework_error(error, "Shareable content enumeration"));
  auto it = std::find_if(content->displays.begin(), content->displays.end(),
                         [&](const pc::Display& d) { return d.display_id == main; });
  if (it == content->displays.end()) {
    return std::unexpected(error::Error(Code::CaptureFailed, "The main display is not in current shareable content"));
  }
  auto filter = pc::filter_display_excluding_windows(*it, {});
  const double scale = filter->point_pixel_scale;
  const auto native_w = pixels(static_cast<double>(it->width), scale);
  const auto native_h = pixels(static_cast<double>(it->height), scale);
  if (native_w < 2 || native_h < 2) {
    return std::unexpected(error::Error(Code::CaptureFailed, "The main display reports an empty size"));
  }
  const auto [w, h] = display_size(native_w, native_h);
  return DisplayPrepared{std::move(filter), w, h};
}

}  // namespace

void StreamOutput::stream_did_output_sample_buffer(pc::Stream&, const pc::SampleBuffer& sample, pc::OutputType type) {
  if (type != pc::OutputType::Screen) return;
  if (!sample.attachments || !sample.attachments->is_array() || sample.attachments->empty()) return;
  const auto& info = sample.attachments->front();
  if (!info.is_object()) return;
  auto it = info.find(std::string(pc::FRAME_INFO_STATUS));
  if (it == info.end() || !it->is_number_integer()) return;
  const auto status = it->get<std::int64_t>();
  if (status != static_cast<std::int64_t>(pc::FrameStatus::Complete) &&
      status != static_cast<std::int64_t>(pc::FrameStatus::Started)) {
    return;
  }
  if (!sample.image_buffer) return;
  source_->offer(sample.image_buffer, now_us());
}

void StreamOutput::stream_did_stop_with_error(pc::Stream&, const std::optional<pc::Error>& error) {
  // A stop without an error is reported as the platform's generic stream failure.
  const pc::Error e = error.value_or(pc::Error{std::string(pc::STREAM_ERROR_DOMAIN), 0});
  source_->end(CLOSE_STOPPED, fmt::format("Viewer capture stopped: {} ({})", e.domain, e.code));
}

Capture::~Capture() {
  if (stream) stream->stop_capture(nullptr);
  stream.reset();
  output.reset();
  queue.reset();
}

pc::Configuration configuration(std::uint64_t width, std::uint64_t height, std::uint32_t frame_rate,
                                std::optional<platform::Rect> destination) {
  pc::Configuration c;
  c.width = width;
  c.height = height;
  c.scales_to_fit = true;
  c.preserves_aspect_ratio = true;
  c.shows_cursor = false;
  c.pixel_format = pc::PIXEL_FORMAT_420V;
  c.color_matrix = "ITU_R_709_2";
  c.color_space_name = "kCGColorSpaceSRGB";
  c.queue_depth = 6;
  c.minimum_frame_interval = pc::Time{1, static_cast<std::int32_t>(frame_rate), 1, 0};
  c.destination_rect = destination;
  return c;
}

std::pair<std::uint64_t, std::uint64_t> display_size(std::uint64_t native_width, std::uint64_t native_height) {
  const double s = fit_scale(1920.0 / static_cast<double>(native_width), 1080.0 / static_cast<double>(native_height));
  auto side = [&](std::uint64_t native) {
    const auto v = to_unsigned(std::floor(static_cast<double>(native) * s)) & ~std::uint64_t{1};
    return std::max<std::uint64_t>(v, 2);
  };
  return {side(native_width), side(native_height)};
}

Result<std::unique_ptr<Capture>> open(std::shared_ptr<const pc::ContentFilter> filter, std::uint64_t width,
                                      std::uint64_t height, std::uint32_t frame_rate, std::shared_ptr<Source> source) {
  auto capture = std::make_unique<Capture>();
  capture->output = std::make_shared<StreamOutput>(std::move(source));
  capture->queue = platform::dispatch::queue_create(QUEUE_LABEL);
  capture->width = width;
  capture->height = height;
  capture->stream = pc::make_stream(std::move(filter), configuration(width, height, frame_rate), capture->output);
  if (auto e = capture->stream->add_stream_output(capture->output, pc::OutputType::Screen, capture->queue)) {
    return std::unexpected(macos::capture::framework_error(e, "Viewer capture output"));
  }
  auto [tx, rx] = macos::capture::make_channel<std::optional<pc::Error>>();
  capture->stream->start_capture(
      [tx = std::move(tx)](std::optional<pc::Error> e) mutable { tx.send(std::move(e)); });
  auto answer = rx.receive_until(platform::clock::now() + ANSWER_WAIT);
  if (!answer) return std::unexpected(error::Error(Code::Timeout, "Viewer capture did not start within 3 seconds"));
  if (*answer) return std::unexpected(macos::capture::framework_error(*answer, "Viewer capture start"));
  return capture;
}

Result<std::unique_ptr<Capture>> start(const std::shared_ptr<Source>& source) {
  if (!platform::permissions::preflight_screen_capture()) return std::unexpected(permission_error());
  const auto main = platform::window_server::main_display();
  auto [tx, rx] = macos::capture::make_channel<Result<DisplayPrepared>>();
  pc::get_shareable_content(false, true,
                            [tx = std::move(tx), main](std::shared_ptr<const pc::ShareableContent> content,
                                                       std::optional<pc::Error> error) mutable {
                              tx.send(prepare_display(content, error, main));
                            });
  auto answer = rx.receive_until(platform::clock::now() + ANSWER_WAIT);
  if (!answer) return std::unexpected(enumeration_timeout());
  if (!*answer) return std::unexpected(std::move(answer->error()));
  return open(std::move((*answer)->filter), (*answer)->width, (*answer)->height, DISPLAY_FRAME_RATE, source);
}

}  // namespace macos::stream::capture

namespace macos::stream::window {
namespace pc = platform::capture;
using error::Code;

namespace {

constexpr auto WATCH_PERIOD = std::chrono::milliseconds(250);
constexpr std::uint16_t CLOSE_WINDOW_CLOSED = 4004;

struct Prepared {
  std::shared_ptr<const pc::ContentFilter> filter;
  double point_width = 0;
  double point_height = 0;
  std::uint64_t width = 0;  // native pixels
  std::uint64_t height = 0;
};

Result<Prepared> prepare_window(const std::shared_ptr<const pc::ShareableContent>& content,
                                const std::optional<pc::Error>& error, std::uint32_t number) {
  if (error || !content) return std::unexpected(macos::capture::framework_error(error, "Shareable content enumeration"));
  auto it = std::find_if(content->windows.begin(), content->windows.end(),
                         [&](const pc::Window& w) { return w.window_id == number; });
  if (it == content->windows.end()) {
    return std::unexpected(error::Error(Code::NoWindow, fmt::format("Window {} is not in current shareable content", number)));
  }
  auto filter = pc::filter_desktop_independent_window(*it);
  const double scale = filter->point_pixel_scale;
  platform::Rect rect = filter->content_rect;
  if (rect.width < 1 || rect.height < 1) rect = it->frame;
  const auto w = static_cast<std::uint64_t>(std::max(0.0, std::round(rect.width * scale)));
  const auto h = static_cast<std::uint64_t>(std::max(0.0, std::round(rect.height * scale)));
  if (w < 2 || h < 2) {
    return std::unexpected(error::Error(Code::NoWindow, fmt::format("Window {} reports an empty size", number)));
  }
  return Prepared{std::move(filter), rect.width, rect.height, w, h};
}

struct Watcher {
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Source> source;
  double last_w = 0;
  double last_h = 0;
  std::uint64_t width = 0;  // capture pixels
  std::uint64_t height = 0;
  std::uint32_t window = 0;
  std::uint32_t frame_rate = 0;

  // One round; false once the window is gone.
  bool round() {
    const auto seen = listed(window);
    if (seen.state == Listed::State::Unavailable) return true;
    if (seen.state == Listed::State::Missing) {
      fmt::print(stderr, "viewer window {}: closed\n", window);
      source->end(CLOSE_WINDOW_CLOSED, fmt::format("Window {} closed", window));
      return false;
    }
    if (seen.width == last_w && seen.height == last_h) return true;
    if (seen.width < 1 || seen.height < 1) return true;
    const auto rect = letterbox(width, height, seen.width, seen.height);
    fmt::print(stderr, "viewer window {}: resized to {}x{} pt\n", window, seen.width, seen.height);
    {
      std::lock_guard lock(shared->mutex);
      if (shared->capture && shared->capture->stream) {
        shared->capture->stream->update_configuration(capture::configuration(width, height, frame_rate, rect));
      }
    }
    last_w = seen.width;
    last_h = seen.height;
    return true;
  }

  void run() {
    std::unique_lock lock(shared->mutex);
    while (!shared->stop) {
      lock.unlock();
      if (!round()) return;
      lock.lock();
      platform::clock::wait_until(shared->wake, lock, platform::clock::now() + WATCH_PERIOD,
                                  [&] { return shared->stop; });
    }
  }
};

}  // namespace

std::pair<std::uint64_t, std::uint64_t> capture_size(std::uint64_t native_width, std::uint64_t native_height) {
  double s = 1;
  const double a = 1280.0 / static_cast<double>(native_width), b = 800.0 / static_cast<double>(native_height);
  if (!std::isnan(a)) s = std::min(s, a);
  if (!std::isnan(b)) s = std::min(s, b);
  auto side = [&](std::uint64_t native) {
    const double v = std::floor(static_cast<double>(native) * s);
    const auto even = (v > 0 ? static_cast<std::uint64_t>(v) : 0) & ~std::uint64_t{1};
    return std::max<std::uint64_t>(even, 64);
  };
  return {side(native_width), side(native_height)};
}

platform::Rect letterbox(std::uint64_t width, std::uint64_t height, double w, double h) {
  const double cw = static_cast<double>(width), ch = static_cast<double>(height);
  const double a = cw / w, b = ch / h;
  double s = std::numeric_limits<double>::infinity();
  if (!std::isnan(a)) s = std::min(s, a);
  if (!std::isnan(b)) s = std::min(s, b);
  if (!std::isfinite(s)) s = 1;
  return platform::Rect{(cw - s * w) / 2, (ch - s * h) / 2, s * w, s * h};
}

WindowCapture::~WindowCapture() {
  if (shared) {
    {
      std::lock_guard lock(shared->mutex);
      shared->stop = true;
    }
    shared->wake.notify_all();
  }
  if (thread.joinable()) thread.join();
}

Result<Started> start(std::uint32_t number, const std::shared_ptr<Source>& source) {
  if (!platform::permissions::preflight_screen_capture()) {
    return std::unexpected(error::Error(Code::PermissionDenied, "Screen Recording permission is not granted"));
  }
  auto [tx, rx] = macos::capture::make_channel<Result<Prepared>>();
  pc::get_shareable_content(true, false,
                            [tx = std::move(tx), number](std::shared_ptr<const pc::ShareableContent> content,
                                                         std::optional<pc::Error> error) mutable {
                              tx.send(prepare_window(content, error, number));
                            });
  auto answer = rx.receive_until(platform::clock::now() + std::chrono::seconds(3));
  if (!answer) {
    return std::unexpected(error::Error(Code::Timeout, "ScreenCaptureKit enumeration did not complete within 3 seconds"));
  }
  if (!*answer) return std::unexpected(std::move(answer->error()));
  auto prepared = std::move(**answer);

  const auto [cw, ch] = capture_size(prepared.width, prepared.height);
  fmt::print(stderr, "viewer window {}: native {}x{}, capturing {}x{} at {} fps\n", number, prepared.width,
             prepared.height, cw, ch, WINDOW_FRAME_RATE);
  auto opened = capture::open(std::move(prepared.filter), cw, ch, WINDOW_FRAME_RATE, source);
  if (!opened) return std::unexpected(std::move(opened.error()));

  auto out = std::make_unique<WindowCapture>();
  out->shared = std::make_shared<Shared>();
  out->shared->capture = std::move(*opened);
  Watcher watcher{out->shared, source, prepared.point_width, prepared.point_height, cw, ch, number, WINDOW_FRAME_RATE};
  try {
    out->thread = std::thread([watcher = std::move(watcher)]() mutable {
      name_this_thread("morvi-macos-viewer-window-watch");
      watcher.run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(error::Error(Code::Internal, fmt::format("Window watch thread failed: {}", e.what())));
  }
  return Started{std::move(out), prepared.width, prepared.height};
}

}  // namespace macos::stream::window
