#include "macos/stream/encoding.h"

#include <cstdio>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "macos/stream/tokens.h"
#include "macos/stream/window_list.h"
#include "macos/thread_name.h"
#include "viewer_protocol/codec.h"

namespace macos::stream {
namespace {

constexpr std::uint16_t CLOSE_INTERNAL = 1011;
constexpr std::uint16_t CLOSE_WINDOW_CLOSED = 4004;

std::string debug_text(std::optional<std::uint32_t> window) {
  return window ? fmt::format("Some({})", *window) : "None";
}

// The end path: a window stream whose capture stopped because its window went away says so.
void end_with(Hub& hub, const EndReason& reason, std::optional<std::uint32_t> window) {
  if (window && reason.code == CLOSE_INTERNAL &&
      window::listed(*window).state == window::Listed::State::Missing) {
    hub.end(CLOSE_WINDOW_CLOSED, fmt::format("Window {} closed", *window));
    return;
  }
  hub.end(reason.code, reason.message);
}

}  // namespace

Result<std::uint32_t> surface_gen() {
  static std::mutex mutex;
  static std::optional<std::uint32_t> drawn;
  std::lock_guard lock(mutex);
  if (drawn) return *drawn;
  auto bytes = tokens::entropy(4);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto& b = *bytes;
  drawn = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  return *drawn;
}

void encode_loop(std::shared_ptr<Inbox> inbox, std::shared_ptr<Hub> hub, encode::Encoder encoder,
                 std::uint32_t surface_gen, std::optional<std::uint32_t> window, std::chrono::nanoseconds period) {
  std::shared_ptr<platform::capture::PixelBuffer> last;
  std::uint64_t last_pts = 0;
  std::uint32_t sent = 0;
  std::optional<platform::clock::Instant> deadline;
  const bool paced = period > std::chrono::nanoseconds::zero();

  for (;;) {
    auto work = inbox->wait(last != nullptr, deadline);
    if (work.stopped) return;
    if (work.end) return end_with(*hub, *work.end, window);

    std::uint64_t pts = 0;
    if (work.frame) {
      pts = std::max(work.frame->captured_us, last_pts + 1);
      last = std::move(work.frame->buffer);
    } else {
      pts = std::max(now_us(), last_pts + 1);  // a key request alone encodes the last frame again
    }
    last_pts = pts;

    if (paced) {
      // A steady cadence: the deadline moves by whole periods, is left alone by an encode ahead of
      // it (a key request), and never lies more than one period after now.
      const auto now = platform::clock::now();
      if (!deadline) {
        deadline = now + period;
      } else if (now >= *deadline) {
        deadline = now - *deadline < period ? *deadline + period : now + period;
      }
      if (*deadline > now + period) deadline = now + period;
    }

    const std::uint64_t started = now_us();
    auto result = encoder.encode(last, pts, work.key || sent == 0);
    const std::uint64_t took = now_us() - started;
    hub->record_encode_time(static_cast<std::uint32_t>(std::min<std::uint64_t>(took, std::numeric_limits<std::uint32_t>::max())));

    if (!result) return hub->end(CLOSE_INTERNAL, result.error().context);
    if (const auto* failed = std::get_if<encode::Output::Failed>(&result->value)) {
      return hub->end(CLOSE_INTERNAL, fmt::format("Encoder failed: {}", failed->message));
    }
    if (std::holds_alternative<encode::Output::Dropped>(result->value)) {
      hub->count_encoder_drop();
      continue;
    }
    auto& frame = std::get<encode::Output::Frame>(result->value);
    auto message = morvi_protocol::encode_server_message(morvi_protocol::VideoFrame{
        surface_gen, sent, pts, static_cast<std::uint8_t>(frame.key ? 1 : 0), std::move(frame.bytes)});
    if (!message || (*message)->size() > std::numeric_limits<std::uint32_t>::max()) {
      return hub->end(CLOSE_INTERNAL, "Encoded frame exceeds the wire's length field");
    }
    const queue::EncodedFrame encoded{std::move(*message), pts, surface_gen, sent, frame.key};
    for (const auto& q : hub->live_queues()) q->admit(encoded);
    ++sent;
  }
}

Result<std::unique_ptr<Encoding>> Encoding::start(const std::shared_ptr<Source>& source, std::uint16_t width,
                                                  std::uint16_t height, std::uint32_t bit_rate,
                                                  std::uint32_t frame_rate, std::chrono::nanoseconds period,
                                                  std::optional<std::uint32_t> window) {
  auto gen = surface_gen();
  if (!gen) return std::unexpected(std::move(gen.error()));
  auto encoder = encode::Encoder::create(width, height, bit_rate, frame_rate);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  fmt::print(stderr, "viewer pipeline: {}x{} on {} ({}), {} bit/s, {} fps, window {}\n", width, height,
             encoder->name(), encode::name(encoder->rate()), bit_rate, frame_rate, debug_text(window));

  std::unique_ptr<Encoding> encoding(new Encoding());
  encoding->hub_ = std::make_shared<Hub>();
  encoding->inbox_ = std::make_shared<Inbox>();
  encoding->width_ = width;
  encoding->height_ = height;
  try {
    encoding->thread_ = std::thread(
        [inbox = encoding->inbox_, hub = encoding->hub_, encoder = std::move(*encoder), gen = *gen, window,
         period]() mutable {
          name_this_thread("morvi-macos-viewer-encode");
          encode_loop(std::move(inbox), std::move(hub), std::move(encoder), gen, window, period);
        });
  } catch (const std::system_error& e) {
    encoding->inbox_.reset();  // nothing to stop
    return fail(error::Code::Internal, fmt::format("Viewer encoder thread failed: {}", e.what()));
  }
  source->add(encoding->inbox_);
  return encoding;
}

Encoding::~Encoding() {
  if (!inbox_) return;
  inbox_->stop();
  if (thread_.joinable()) thread_.join();
  fmt::print(stderr, "viewer pipeline: {}x{} stopped\n", width_, height_);
}

}  // namespace macos::stream
