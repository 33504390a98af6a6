#include "macos/capture/streams.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "macos/capture/channel.h"

namespace macos::capture {
namespace {

using error::Code;
namespace pc = platform::capture;
using platform::clock::Instant;

struct Cache {
  std::mutex mutex;
  std::vector<std::unique_ptr<Running>> entries;  // in insertion order
};

// The process-wide cache. Never destroyed: the reap and platform threads may reach it while the
// process exits.
Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

// The shareable-content completion of a start: builds the entry, not yet started.
Result<std::unique_ptr<Running>> build(std::shared_ptr<const pc::ShareableContent> content,
                                       const std::optional<pc::Error>& error, const model::Surface& surface,
                                       const Mode& mode, const SurfaceKey& key, Instant deadline) {
  if (!time_left(deadline)) return fail(deadline_error());
  if (error || !content) return fail(framework_error(error, "Shareable content enumeration"));
  auto prepared = prepare(*content, surface, mode, deadline);
  if (!prepared) return fail(std::move(prepared.error()));
  auto slot = std::make_shared<Slot>();
  auto output = Output::make(slot);
  auto queue = platform::dispatch::queue_create("morvi.capture.screenshot");
  auto stream = pc::make_stream(prepared->filter, configuration(prepared->geometry), output);
  if (auto e = stream->add_stream_output(output, pc::OutputType::Screen, queue)) {
    return fail(framework_error(e, "Capture stream output"));
  }
  auto entry = std::make_unique<Running>();
  entry->last_use = platform::clock::now();
  entry->stream = std::move(stream);
  entry->output = std::move(output);
  entry->queue = std::move(queue);
  entry->slot = std::move(slot);
  entry->geometry = std::move(prepared->geometry);
  entry->key = key;
  return entry;
}

// Takes the entries for which `remove` holds out of the cache, in order.
template <typename Pred>
std::vector<std::unique_ptr<Running>> take_if(Cache& c, Pred remove) {
  std::vector<std::unique_ptr<Running>> removed, kept;
  for (auto& e : c.entries) (remove(*e) ? removed : kept).push_back(std::move(e));
  c.entries = std::move(kept);
  return removed;
}

}  // namespace

SurfaceKey SurfaceKey::of(const model::Surface& surface) {
  if (const auto* t = surface.target()) return SurfaceKey{1, t->pid, t->window_id};
  return SurfaceKey{};
}

void Output::stream_did_output(pc::Stream&, const pc::SampleBuffer& sample, pc::OutputType type) {
  if (type != pc::OutputType::Screen) return;
  // A complete frame, or none: idle and other callbacks only show that the stream is alive.
  std::shared_ptr<const Frame> frame;
  const auto& a = sample.attachments;
  if (a && a->is_array() && !a->empty() && a->front().is_object()) {
    auto status = a->front().find(std::string(pc::FRAME_INFO_STATUS));
    if (status != a->front().end() && status->is_number_integer() &&
        status->get<std::int64_t>() == static_cast<std::int64_t>(pc::FrameStatus::Complete) && sample.image_buffer) {
      frame = std::make_shared<const Frame>(Frame{sample.image_buffer});
    }
  }
  std::shared_ptr<const Frame> replaced;
  {
    std::lock_guard lock(slot_->mutex);
    if (frame) replaced = std::exchange(slot_->latest.frame, std::move(frame));
    ++slot_->latest.callbacks;
  }
  slot_->changed.notify_all();
}

void Output::stream_did_stop(pc::Stream&, const std::optional<pc::Error>& error) {
  // The platform may stop a stream without saying why; the stop still counts.
  std::string text = error ? fmt::format("{} ({})", error->domain, error->code) : std::string(STOP_WITHOUT_ERROR);
  {
    std::lock_guard lock(slot_->mutex);
    slot_->latest.stopped = std::move(text);
    ++slot_->latest.callbacks;
  }
  slot_->changed.notify_all();
}

Running::~Running() {
  if (stream) stream->stop_capture();
  stream.reset();
  output.reset();
  queue.reset();
  slot.reset();
}

Result<std::unique_ptr<Running>> start(const model::Surface& surface, const Mode& mode, const SurfaceKey& key,
                                       Instant deadline) {
  auto [content_tx, content_rx] = make_channel<Result<std::unique_ptr<Running>>>();
  pc::get_shareable_content(
      true, mode.is_window(),
      [surface, mode, key, deadline, tx = std::move(content_tx)](std::shared_ptr<const pc::ShareableContent> content,
                                                                  std::optional<pc::Error> error) mutable {
        // An entry that finds nobody waiting is dropped by the send, which stops it.
        tx.send(build(std::move(content), error, surface, mode, key, deadline));
      });
  if (!time_left(deadline)) return fail(deadline_error());
  auto answer = content_rx.receive_until(deadline);
  if (!answer) {
    return fail(Code::Timeout,
                fmt::format("ScreenCaptureKit enumeration did not complete within 2 seconds: {}", text(answer.error())));
  }
  if (!*answer) return fail(std::move(answer->error()));
  std::unique_ptr<Running> entry = std::move(**answer);

  auto [start_tx, start_rx] = make_channel<Result<void>>();
  entry->stream->start_capture([tx = std::move(start_tx)](std::optional<pc::Error> error) mutable {
    if (error) {
      tx.send(fail(framework_error(error, "Capture stream start")));
    } else {
      tx.send({});
    }
  });
  // On any failure below the entry is dropped, which stops its capture.
  if (!time_left(deadline)) return fail(deadline_error());
  auto started = start_rx.receive_until(deadline);
  if (!started) return fail(Code::Timeout, "Capture stream did not start within 2 seconds");
  if (!*started) return fail(std::move(started->error()));
  return entry;
}

void insert(std::unique_ptr<Running> entry) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.entries.size() >= MAX_STREAMS) c.entries.erase(c.entries.begin());
  c.entries.push_back(std::move(entry));
}

std::optional<Reused> lookup(const SurfaceKey& key, const model::Bounds& rect, const Mode& mode) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.entries) {
    if (!e->key.matches(key) || !(e->geometry.rect == rect) || !(e->geometry.mode == mode)) continue;
    {
      std::lock_guard slot_lock(e->slot->mutex);
      if (e->slot->latest.stopped) continue;
    }
    e->last_use = platform::clock::now();
    return Reused{e->slot, e->geometry};
  }
  // The surface's stale streams go now, under the lock: stopping never waits for the platform.
  auto stale = take_if(c, [&](const Running& e) { return e.key.matches(key); });
  stale.clear();
  return std::nullopt;
}

void forget(const model::Surface& surface) {
  const auto key = SurfaceKey::of(surface);
  std::vector<std::unique_ptr<Running>> removed;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    removed = take_if(c, [&](const Running& e) { return e.key.matches(key); });
  }
}

void stop_all() {
  std::vector<std::unique_ptr<Running>> removed;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    removed = std::exchange(c.entries, {});
  }
}

void reap() {
  const auto now = platform::clock::now();
  std::vector<std::unique_ptr<Running>> removed;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    removed = take_if(c, [&](const Running& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.last_use).count() > 119;
    });
  }
}

void schedule_reap() { platform::dispatch::after(std::chrono::seconds(121), [] { reap(); }); }

std::vector<SurfaceKey> cached() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  std::vector<SurfaceKey> out;
  for (auto& e : c.entries) out.push_back(e->key);
  return out;
}

}  // namespace macos::capture
