#include "macos/stream/viewer_session.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "ipc/as_tuple.h"
#include "ipc/main_job.h"
#include "ipc/timer.h"
#include "macos/stream/viewer_frames.h"
#include "platform/clock.h"
#include "viewer_protocol/printable.h"

namespace macos::stream::viewer {
namespace {

using namespace asio::experimental::awaitable_operators;
namespace proto = morvi_protocol;

// Wake-ups from encoder and stream threads: a signal only, so one lost to a race costs nothing
// (every turn looks at everything again).
using WakeChannel = asio::experimental::concurrent_channel<void(std::error_code, bool)>;
using WakeSlot = ipc::detail::ReplySlot<WakeChannel>;
// One frame's payload from the reader; null when its read failed or the viewer hung up.
using ReaderItem = std::shared_ptr<Bytes>;
// The reader and the session share the connection's strand.
using ReaderChannel = asio::experimental::channel<void(std::error_code, ReaderItem)>;

constexpr std::string_view FIRST_NOT_HELLO = "First message must be a client hello";
constexpr std::string_view TOKEN_REJECTED = "Token rejected";

void say(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::uint32_t clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

ipc::ProcessClock::time_point on_process_clock(platform::clock::Instant at) {
  return ipc::ProcessClock::time_point(at.time_since_epoch());
}

struct Admitted {
  platform::clock::Instant deadline;
  std::uint32_t flags = 0;
};

// An ErrorMessage, then (when it went out) the close frame.
asio::awaitable<void> refuse(ipc::Stream& stream, std::uint16_t error, std::string message, std::uint16_t code,
                             std::string_view reason) {
  auto sending = send_error(stream, error, std::move(message));
  const Written sent = co_await std::move(sending);
  if (!sent) co_return;
  auto closing = close(stream, code, reason);
  co_await std::move(closing);
}

asio::awaitable<std::optional<Admitted>> handshake(ipc::Stream& stream, FrameReader& reader, const Target& target,
                                                   const tokens::Tokens& tokens) {
  // Counted from the start of the session, whatever arrived with the request.
  ipc::Timer timer(co_await asio::this_coro::executor);
  timer.expires_after(HELLO_LIMIT);
  auto reading = reader.read_message();
  auto waiting = timer.async_wait(ipc::use_tuple);
  auto race = std::move(reading) || std::move(waiting);
  auto first = co_await std::move(race);
  if (first.index() == 1) {
    auto closing = close(stream, 1002, "Hello timed out");
    co_await std::move(closing);
    co_return std::nullopt;
  }
  auto& payload = std::get<0>(first);
  if (!payload) {
    auto closing = close(stream, 1002, "Malformed viewer frame");
    co_await std::move(closing);
    co_return std::nullopt;
  }
  const auto decoded = proto::decode_client_message(*payload);
  const auto* hello = decoded ? std::get_if<proto::Hello>(&*decoded) : nullptr;
  if (hello == nullptr) {
    auto refusing = refuse(stream, 1, std::string(FIRST_NOT_HELLO), 1002, "Bad hello");
    co_await std::move(refusing);
    co_return std::nullopt;
  }
  if (hello->version == 0) {
    auto refusing = refuse(stream, 3, fmt::format("Server speaks protocol version {}", SERVER_VERSION), 1002,
                           "Unsupported version");
    co_await std::move(refusing);
    co_return std::nullopt;
  }
  const auto expiry = tokens.admit(hello->token, target);
  if (!expiry) {
    auto refusing = refuse(stream, 2, std::string(TOKEN_REJECTED), 1002, TOKEN_REJECTED);
    co_await std::move(refusing);
    co_return std::nullopt;
  }
  co_return Admitted{*expiry, hello->flags};
}

// Reads frames without a time limit and hands them over, waiting while 16 are queued. Ends after
// handing over a failure, or when the session stops it.
asio::awaitable<void> read_loop(std::shared_ptr<FrameReader> reader, std::shared_ptr<ReaderChannel> items,
                                std::shared_ptr<bool> stopped, std::shared_ptr<WakeSlot> wake) {
  while (!*stopped) {
    auto reading = reader->read_message();
    auto payload = co_await std::move(reading);
    if (*stopped) co_return;
    ReaderItem item = payload ? std::make_shared<Bytes>(std::move(*payload)) : nullptr;
    auto sending = items->async_send(std::error_code{}, item, ipc::use_tuple);
    auto [ec] = co_await std::move(sending);
    if (ec || *stopped) co_return;
    wake->answer(true);
    if (!item) co_return;
  }
}

// The streaming phase's figures between two ticks.
struct Window {
  std::uint64_t frames = 0;
  std::uint64_t keys = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint32_t> samples;  // capture-to-write ages, microseconds
};

struct Close {
  std::uint16_t code = 0;
  std::string reason;
};

enum class Ready { Nothing, Turn, Tick, Item };

std::minstd_rand& chooser() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng;
}

class Streaming {
 public:
  Streaming(std::shared_ptr<ipc::Stream> stream, Attachment attached, Admitted admitted, const Target& target,
            const tokens::Tokens& tokens)
      : stream_(std::move(stream)),
        attached_(std::move(attached)),
        deadline_(admitted.deadline),
        wants_stats_((admitted.flags & 1U) != 0),
        target_(target),
        tokens_(tokens) {}

  asio::awaitable<void> run(std::shared_ptr<FrameReader> reader, std::weak_ptr<const void> lifetime);

 private:
  // Each returns false when the session ends.
  asio::awaitable<bool> write_frame_of(const queue::EncodedFrame& frame);
  asio::awaitable<bool> tick();
  asio::awaitable<bool> handle(const ReaderItem& item);
  void arm(const std::shared_ptr<WakeSlot>& wake);
  Ready first_ready(ReaderChannel& items);

  std::shared_ptr<ipc::Stream> stream_;
  Attachment attached_;
  platform::clock::Instant deadline_;
  const bool wants_stats_;
  const Target& target_;
  const tokens::Tokens& tokens_;

  std::shared_ptr<queue::ViewerQueue> queue_;
  std::uint64_t attach_us_ = 0;
  bool first_frame_ = true;
  Window window_;
  platform::clock::Instant next_tick_{};
  std::optional<Close> pending_;
  // Notify cannot withdraw a waiter, so each holds at most one at a time: it is added again only
  // after it has fired.
  std::shared_ptr<std::atomic<bool>> frame_armed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> hub_armed_ = std::make_shared<std::atomic<bool>>(false);
};

void Streaming::arm(const std::shared_ptr<WakeSlot>& wake) {
  // A waiter outlives a session that ends before it fires; weakly held, it keeps nothing alive.
  const auto waker = [](std::weak_ptr<WakeSlot> slot, std::shared_ptr<std::atomic<bool>> armed) {
    return [slot = std::move(slot), armed = std::move(armed)] {
      armed->store(false);
      if (auto live = slot.lock()) live->answer(true);
    };
  };
  if (!frame_armed_->exchange(true)) queue_->notifier().wait(waker(wake, frame_armed_));
  if (!hub_armed_->exchange(true)) attached_.hub->notifier().wait(waker(wake, hub_armed_));
}

Ready Streaming::first_ready(ReaderChannel& items) {
  const auto now = platform::clock::now();
  const unsigned start = chooser()() % 5;
  for (unsigned i = 0; i < 5; ++i) {
    switch ((start + i) % 5) {
      case 0:
        if (queue_->queued_frames() > 0) return Ready::Turn;
        break;
      case 1:
        if (attached_.hub->failure()) return Ready::Turn;
        break;
      case 2:
        if (now >= deadline_) return Ready::Turn;
        break;
      case 3:
        if (now >= next_tick_) return Ready::Tick;
        break;
      default:
        if (items.ready()) return Ready::Item;
        break;
    }
  }
  return Ready::Nothing;
}

asio::awaitable<bool> Streaming::write_frame_of(const queue::EncodedFrame& frame) {
  auto writing = write_frame(*stream_, KIND_MESSAGE, *frame.message);
  const Written written = co_await std::move(writing);
  if (!written) {
    say(fmt::format("viewer: write failed: {}", written.error()));
    co_return false;
  }
  const std::uint64_t now = now_us();
  const std::uint64_t age = now > frame.pts ? now - frame.pts : 0;
  if (first_frame_) {
    first_frame_ = false;
    say(fmt::format("viewer: first frame id={} key={} bytes={} after {} us, frame age {} us", frame.id, frame.key,
                    frame.size(), now - attach_us_, age));
  }
  if (frame.key) {
    ++window_.keys;
    say(fmt::format("viewer: key frame id={} bytes={}", frame.id, frame.size()));
  }
  window_.samples.push_back(clamp32(age));
  ++window_.frames;
  window_.bytes += frame.size();
  co_return true;
}

asio::awaitable<bool> Streaming::tick() {
  const auto figures = queue_->figures();
  const auto [encode_p50, encode_p95] = attached_.hub->encode_percentiles();
  const auto [write_p50, write_p95] = percentiles(std::exchange(window_.samples, {}));
  const std::uint64_t encoder_dropped = attached_.hub->encoder_dropped();
  say(fmt::format("viewer: window frames={} keys={} bytes={} encode_p50_us={} encode_p95_us={} "
                  "capture_to_write_p50_us={} capture_to_write_p95_us={} queue_depth={} dropped_total={} "
                  "encoder_dropped_total={}",
                  window_.frames, window_.keys, window_.bytes, encode_p50, encode_p95, write_p50, write_p95,
                  figures.frames, figures.dropped, encoder_dropped));
  window_.frames = window_.keys = window_.bytes = 0;
  if (!wants_stats_) co_return true;
  const proto::ServerMessage stats = proto::Stats{encode_p50,
                                                  encode_p95,
                                                  write_p50,
                                                  write_p95,
                                                  clamp32(figures.frames),
                                                  clamp32(figures.bytes),
                                                  figures.dropped + encoder_dropped};
  auto sending = send(*stream_, stats);
  const Written sent = co_await std::move(sending);
  co_return sent.has_value();
}

asio::awaitable<bool> Streaming::handle(const ReaderItem& item) {
  if (!item) co_return false;  // the viewer hung up or sent what is no frame
  const auto decoded = proto::decode_client_message(*item);
  if (!decoded) {
    auto sending = send_error(*stream_, 4,
                              fmt::format("Client message decode failed: {}", proto::to_string(decoded.error())));
    const Written sent = co_await std::move(sending);
    co_return sent.has_value();
  }
  const proto::ClientMessage& message = *decoded;
  if (const auto* hello = std::get_if<proto::Hello>(&message)) {
    // A renewal: only the token counts. A later expiry may also be an earlier one.
    if (const auto expiry = tokens_.admit(hello->token, target_)) {
      deadline_ = *expiry;
      say("viewer: admission renewed");
      co_return true;
    }
    auto sending = send_error(*stream_, 2, std::string(TOKEN_REJECTED));
    co_await std::move(sending);  // the close is tried even when this failed
    pending_ = Close{1002, std::string(TOKEN_REJECTED)};
    co_return false;
  }
  if (const auto* report = std::get_if<proto::Report>(&message)) {
    if (attached_.report) attached_.report(report->visible);
    say(fmt::format("viewer: report displayed={} decode_ms={} present_ms={} queue_depth={} drops={} visible={}",
                    report->displayed, report->decode_ms, report->present_ms, report->queue_depth, report->drops,
                    report->visible));
    co_return true;
  }
  if (const auto* request = std::get_if<proto::KeyframeRequest>(&message)) {
    // The reason is the viewer's text: escaped and bounded, so it can neither forge nor flood lines.
    say(fmt::format("viewer: keyframe request: {}", proto::printable(request->reason)));
    attached_.inbox->request_key();
    co_return true;
  }
  if (const auto* ping = std::get_if<proto::Ping>(&message)) {
    const proto::ServerMessage pong = proto::Pong{ping->value, now_us()};
    auto sending = send(*stream_, pong);
    const Written sent = co_await std::move(sending);
    co_return sent.has_value();
  }
  co_return true;  // input, client flags and their notes are not acted on
}

asio::awaitable<void> Streaming::run(std::shared_ptr<FrameReader> reader, std::weak_ptr<const void> lifetime) {
  const proto::ServerMessage welcome = proto::Welcome{attached_.width, attached_.height, attached_.surface_gen};
  auto welcoming = send(*stream_, welcome);
  const Written welcomed = co_await std::move(welcoming);
  if (!welcomed) co_return;  // the stream is released as this ends, without a close frame

  queue_ = attached_.hub->attach();
  attached_.inbox->request_key();
  attach_us_ = now_us();
  say(fmt::format("viewer: attached {}x{} surface_gen={} target={}", attached_.width, attached_.height,
                  attached_.surface_gen, to_string(target_)));

  const auto executor = co_await asio::this_coro::executor;
  WakeChannel wake_channel(executor, 1);
  auto wake = std::make_shared<WakeSlot>(wake_channel, std::move(lifetime));
  // Declared after the channel, so that late wake-ups find nobody before the channel goes.
  struct Leaver {
    std::shared_ptr<WakeSlot> slot;
    ~Leaver() { slot->leave(); }
  } leaver{wake};

  auto items = std::make_shared<ReaderChannel>(executor, READER_QUEUE);
  auto stopped = std::make_shared<bool>(false);
  asio::co_spawn(executor, read_loop(std::move(reader), items, stopped, wake), asio::detached);
  next_tick_ = platform::clock::now();  // the first tick is due at once
  ipc::Timer timer(executor);

  while (true) {
    if (auto failure = attached_.hub->failure()) {
      pending_ = Close{failure->code, failure->message};
      break;
    }
    if (platform::clock::now() >= deadline_) {
      pending_ = Close{4002, "Admission expired"};
      break;
    }
    if (auto frame = queue_->take()) {
      auto writing = write_frame_of(*frame);
      if (!co_await std::move(writing)) break;
      continue;  // the queue is drained before anything is awaited
    }
    if (queue_->take_key_needed()) attached_.inbox->request_key();

    arm(wake);
    const Ready ready = first_ready(*items);
    if (ready == Ready::Nothing) {
      timer.expires_at(on_process_clock(std::min(deadline_, next_tick_)));
      auto woken = wake_channel.async_receive(ipc::use_tuple);
      auto waiting = timer.async_wait(ipc::use_tuple);
      auto race = std::move(woken) || std::move(waiting);
      co_await std::move(race);
      continue;
    }
    if (ready == Ready::Tick) {
      // A late tick is not made up: the next one is a full second after this one.
      next_tick_ = platform::clock::now() + TICK;
      auto ticking = tick();
      if (!co_await std::move(ticking)) break;
    } else if (ready == Ready::Item) {
      ReaderItem item;
      items->try_receive([&](std::error_code, ReaderItem received) { item = std::move(received); });
      auto handling = handle(item);
      if (!co_await std::move(handling)) break;
    }
  }

  *stopped = true;
  std::error_code ignored;
  stream_->cancel(ignored);
  items->cancel();
  items->close();
  if (pending_) {
    say(fmt::format("viewer: closing {}: {}", pending_->code, pending_->reason));
    auto closing = close(*stream_, pending_->code, pending_->reason);
    co_await std::move(closing);
  }
  say("viewer: detached");
  window_ = {};
  items.reset();
  queue_.reset();
  attached_ = {};
}

}  // namespace

asio::awaitable<void> session(ipc::Stream stream, Target target, std::string ahead, Config config) {
  auto connection = std::make_shared<ipc::Stream>(std::move(stream));
  auto reader = std::make_shared<FrameReader>(connection, std::move(ahead));
  auto handshaking = handshake(*connection, *reader, target, *config.tokens);
  const std::optional<Admitted> admitted = co_await std::move(handshaking);
  if (admitted) {
    auto opening = config.open(target);
    Opened opened = co_await std::move(opening);
    if (!opened) {
      const Refusal& refusal = opened.error();
      say(fmt::format("viewer: open refused {}: {}", refusal.close, refusal.error.context));
      auto refusing = refuse(*connection, 5, refusal.error.context, refusal.close, refusal.error.context);
      co_await std::move(refusing);
    } else {
      Streaming streaming(connection, std::move(*opened), *admitted, target, *config.tokens);
      auto running = streaming.run(std::move(reader), config.lifetime);
      co_await std::move(running);
    }
  }
  std::error_code ignored;
  connection->close(ignored);
}

}  // namespace macos::stream::viewer
