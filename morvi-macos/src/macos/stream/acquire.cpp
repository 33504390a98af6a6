#include "macos/stream/acquire.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "macos/thread_name.h"
#include "platform/dispatch.h"

namespace macos::stream {
namespace {

using namespace std::chrono_literals;
using platform::clock::Instant;

constexpr auto CLAIM_RETRIES = 1500ms;
constexpr auto CLAIM_PAUSE = 100ms;
constexpr auto STALE_REPORT = 120s;

struct Display {
  std::unique_ptr<Encoding> encoding;
  std::unique_ptr<capture::Capture> capture;
  std::uint64_t stream = 0;

  Display() = default;
  Display(Display&&) = default;
  Display& operator=(Display&&) = default;
  // The encoder goes first, then the capture.
  ~Display() {
    encoding.reset();
    capture.reset();
  }
};

struct DisplayState {
  std::mutex mutex;
  std::optional<Display> display;
};

DisplayState& display_state() {
  static auto* s = new DisplayState;  // release threads may still run while the process exits
  return *s;
}

struct Windows {
  std::mutex mutex;
  std::vector<std::shared_ptr<WindowSlot>> slots;
};

Windows& windows() {
  static auto* w = new Windows;
  return *w;
}

std::atomic<std::uint64_t> NEXT_STREAM{0};
std::atomic<bool> FAIL_RELEASE_THREADS{false};

struct Releases {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t running = 0;
};

Releases& releases() {
  static auto* r = new Releases;
  return *r;
}

std::uint16_t close_for(const error::Error& e) {
  return e.code == error::Code::NoWindow ? CLOSE_NO_WINDOW : CLOSE_FAILED;
}

// Gives the permit back before the refusal is returned.
Acquired refuse(ViewerPermit& permit, error::Error e, std::optional<std::uint16_t> close = std::nullopt) {
  { ViewerPermit gone = std::move(permit); }
  const auto code = close.value_or(close_for(e));
  return std::unexpected(Refusal{std::move(e), code});
}

struct SizeRule {
  double box_w, box_h;
  std::uint32_t bit_rate;
  std::uint32_t frame_rate;
  std::chrono::nanoseconds pacing;
};

SizeRule rule(window::Size size) {
  if (size == window::Size::Small) return {640, 400, 800'000, 15, std::chrono::nanoseconds(66'666'666)};
  return {1280, 800, 3'000'000, 24, std::chrono::nanoseconds(0)};
}

Encoding* encoding_of(WindowStream& stream, window::Size size) {
  for (auto& [s, e] : stream.encodings)
    if (s == size) return e.get();
  return nullptr;
}

void run_release(const Owner& owner) {
  if (owner.slot) {
    release_window(owner.slot, owner.stream, owner.size);
  } else {
    release_display(owner.stream);
  }
}

void release_done() {
  auto& r = releases();
  {
    std::lock_guard lock(r.mutex);
    --r.running;
  }
  r.done.notify_all();
}

// Undoes one attachment on a thread of its own; when no thread can be had, on the utility queue,
// so that the viewer never stays counted.
void start_release(Owner owner) {
  {
    auto& r = releases();
    std::lock_guard lock(r.mutex);
    ++r.running;
  }
  auto shared = std::make_shared<Owner>(std::move(owner));
  try {
    if (FAIL_RELEASE_THREADS.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread([shared] {
      name_this_thread("morvi-macos-viewer-release");
      run_release(*shared);
      release_done();
    }).detach();
  } catch (const std::system_error&) {
    platform::dispatch::after(platform::clock::Duration::zero(), [shared] {
      run_release(*shared);
      release_done();
    });
  }
}

}  // namespace

const std::shared_ptr<ipc::Permits>& viewer_permits() {
  static const auto permits = std::make_shared<ipc::Permits>(MAX_VIEWERS);
  return permits;
}

// ---- Watch ----

Watch::Watch() : last_report_(platform::clock::now()), hidden_since_(last_report_) {}

void Watch::report(bool visible) {
  const auto now = platform::clock::now();
  std::lock_guard lock(mutex_);
  if (visible || visible_) hidden_since_ = now;
  visible_ = visible;
  last_report_ = now;
}

std::optional<Instant> Watch::hidden_since(Instant now) const {
  std::lock_guard lock(mutex_);
  if (visible_) return std::nullopt;
  const auto age = now > last_report_ ? now - last_report_ : platform::clock::Duration::zero();
  if (age > STALE_REPORT) return std::nullopt;
  return hidden_since_;
}

// ---- WindowSlot and WindowStream ----

WindowSlot::WindowSlot(std::uint32_t window) : window_(window) {}
WindowSlot::~WindowSlot() = default;

void WindowSlot::retire() {
  retired_.store(true);
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.slots, [this](const std::shared_ptr<WindowSlot>& s) { return s.get() == this; });
}

std::optional<Instant> WindowSlot::unwatched_since(Instant now) {
  std::vector<std::shared_ptr<Watch>> live;
  {
    std::lock_guard lock(watches_mutex);
    std::erase_if(watches, [&](const std::weak_ptr<Watch>& w) {
      auto strong = w.lock();
      if (!strong) return true;
      live.push_back(std::move(strong));
      return false;
    });
  }
  if (live.empty()) return std::nullopt;
  std::optional<Instant> latest;
  for (const auto& w : live) {
    auto since = w->hidden_since(now);
    if (!since) return std::nullopt;
    if (!latest || *since > *latest) latest = since;
  }
  return latest;
}

WindowStream::~WindowStream() {
  source.reset();
  for (auto& entry : encodings) entry.second.reset();
  encodings.clear();
  capture.reset();
}

// ---- Attached ----

Attached::Attached(Owner owner, std::shared_ptr<Hub> hub, std::shared_ptr<Inbox> inbox, std::shared_ptr<Watch> watch,
                   ViewerPermit permit, std::uint32_t surface_gen, std::uint16_t width, std::uint16_t height)
    : owner_(std::move(owner)),
      hub_(std::move(hub)),
      inbox_(std::move(inbox)),
      watch_(std::move(watch)),
      permit_(std::move(permit)),
      surface_gen_(surface_gen),
      width_(width),
      height_(height) {}

Attached::Attached(Attached&& other) noexcept
    : owner_(std::exchange(other.owner_, std::nullopt)),
      hub_(std::move(other.hub_)),
      inbox_(std::move(other.inbox_)),
      watch_(std::move(other.watch_)),
      permit_(std::move(other.permit_)),
      surface_gen_(other.surface_gen_),
      width_(other.width_),
      height_(other.height_) {}

Attached& Attached::operator=(Attached&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, std::nullopt);
    hub_ = std::move(other.hub_);
    inbox_ = std::move(other.inbox_);
    watch_ = std::move(other.watch_);
    permit_ = std::move(other.permit_);
    surface_gen_ = other.surface_gen_;
    width_ = other.width_;
    height_ = other.height_;
  }
  return *this;
}

Attached::~Attached() { release(); }

void Attached::release() {
  auto owner = std::exchange(owner_, std::nullopt);
  // Everything but the stream's count goes at once, so the viewer's place is free before the
  // release has run.
  hub_.reset();
  inbox_.reset();
  watch_.reset();
  { ViewerPermit gone = std::move(permit_); }
  if (owner) start_release(std::move(*owner));
}

// ---- sizes ----

std::pair<std::uint16_t, std::uint16_t> fit(std::uint64_t w, std::uint64_t h, double bw, double bh) {
  double s = 1;
  const double a = bw / static_cast<double>(w), b = bh / static_cast<double>(h);
  if (!std::isnan(a)) s = std::min(s, a);
  if (!std::isnan(b)) s = std::min(s, b);
  auto side = [&](std::uint64_t n) {
    const double v = std::floor(static_cast<double>(n) * s);
    std::uint64_t even = v > 0 ? static_cast<std::uint64_t>(std::min(v, 65534.0)) : 0;
    even &= ~std::uint64_t{1};
    return static_cast<std::uint16_t>(std::max<std::uint64_t>(even, 64));
  };
  return {side(w), side(h)};
}

std::uint32_t display_bit_rate(std::uint64_t width, std::uint64_t height) {
  const std::int64_t rate =
      static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height) * 8'000'000 / 2'073'600;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rate, 4'000'000, 8'000'000));
}

// ---- acquisition ----

Acquired acquire_display(ViewerPermit permit) {
  auto& state = display_state();
  std::unique_lock lock(state.mutex);
  if (state.display && state.display->encoding->hub()->failure()) state.display.reset();
  if (!state.display) {
    auto source = std::make_shared<Source>();
    auto cap = capture::start(source);
    if (!cap) return refuse(permit, std::move(cap.error()));
    const auto w = static_cast<std::uint16_t>((*cap)->width), h = static_cast<std::uint16_t>((*cap)->height);
    auto encoding = Encoding::start(source, w, h, display_bit_rate(w, h), 60, std::chrono::nanoseconds(0), std::nullopt);
    if (!encoding) return refuse(permit, std::move(encoding.error()));
    Display d;
    d.encoding = std::move(*encoding);
    d.capture = std::move(*cap);
    d.stream = NEXT_STREAM.fetch_add(1);
    state.display.emplace(std::move(d));
  }
  auto gen = surface_gen();
  if (!gen) return refuse(permit, std::move(gen.error()));
  auto& d = *state.display;
  ++d.encoding->viewers;
  return Attached(Owner{d.stream, nullptr, window::Size::Small}, d.encoding->hub(), d.encoding->inbox(),
                  std::make_shared<Watch>(), std::move(permit), *gen, d.encoding->width(), d.encoding->height());
}

Acquired acquire_window(ViewerPermit permit, std::uint32_t number, window::Size size) {
  const auto deadline = platform::clock::now() + CLAIM_RETRIES;
  for (;;) {
    std::shared_ptr<WindowSlot> slot, evicted;
    bool full = false;
    {
      auto& w = windows();
      std::lock_guard lock(w.mutex);
      std::erase_if(w.slots, [](const std::shared_ptr<WindowSlot>& s) { return s->retired(); });
      auto it = std::find_if(w.slots.begin(), w.slots.end(),
                             [&](const std::shared_ptr<WindowSlot>& s) { return s->window() == number; });
      if (it != w.slots.end()) {
        slot = *it;
      } else {
        if (w.slots.size() >= MAX_WINDOW_STREAMS) {
          const auto now = platform::clock::now();
          std::optional<Instant> earliest;
          for (const auto& s : w.slots) {
            auto since = s->unwatched_since(now);
            if (since && (!earliest || *since < *earliest)) {
              earliest = since;
              evicted = s;
            }
          }
          if (evicted) {
            std::erase(w.slots, evicted);
            evicted->retire_listed();
          }
        }
        if (w.slots.size() < MAX_WINDOW_STREAMS) {
          slot = std::make_shared<WindowSlot>(number);
          w.slots.push_back(slot);
        } else {
          full = true;
        }
      }
    }
    if (full) {
      if (platform::clock::now() < deadline) {
        platform::clock::sleep_for(CLAIM_PAUSE);
        continue;
      }
      return refuse(permit,
                    error::Error(error::Code::Busy, fmt::format("This Mac already streams {} windows, each to a visible viewer",
                                                                MAX_WINDOW_STREAMS)),
                    CLOSE_LIMIT);
    }

    if (evicted) {
      std::unique_ptr<WindowStream> gone;
      {
        std::lock_guard lock(evicted->stream_mutex);
        gone = std::move(evicted->stream);
      }
      if (gone) {
        fmt::print(stderr, "viewer window {}: dropped for window {} while no viewer was visible\n", evicted->window(),
                   number);
        for (auto& [s, e] : gone->encodings) {
          e->hub()->end(CLOSE_EVICTED, fmt::format("Dropped for window {} while no viewer was visible", number));
        }
        gone.reset();
      }
    }

    std::unique_lock lock(slot->stream_mutex);
    if (slot->retired()) continue;
    if (slot->stream && slot->stream->source->end_reason()) slot->stream.reset();
    if (!slot->stream) {
      auto source = std::make_shared<Source>();
      auto started = window::start(number, source);
      if (!started) {
        slot->retire();
        lock.unlock();
        return refuse(permit, std::move(started.error()));
      }
      auto stream = std::make_unique<WindowStream>();
      stream->source = std::move(source);
      stream->capture = std::move(started->capture);
      stream->width = started->width;
      stream->height = started->height;
      stream->stream = NEXT_STREAM.fetch_add(1);
      stream->window = number;
      slot->stream = std::move(stream);
    }
    auto& stream = *slot->stream;
    Encoding* encoding = encoding_of(stream, size);
    if (!encoding) {
      const auto r = rule(size);
      const auto [w, h] = fit(stream.width, stream.height, r.box_w, r.box_h);
      auto started = Encoding::start(stream.source, w, h, r.bit_rate, r.frame_rate, r.pacing, number);
      if (!started) {
        std::unique_ptr<WindowStream> gone;
        if (stream.encodings.empty()) {
          slot->retire();
          gone = std::move(slot->stream);
        }
        lock.unlock();
        gone.reset();
        return refuse(permit, std::move(started.error()));
      }
      encoding = started->get();
      stream.encodings.emplace_back(size, std::move(*started));
    }
    auto gen = surface_gen();
    if (!gen) {
      lock.unlock();
      return refuse(permit, std::move(gen.error()));
    }
    ++encoding->viewers;
    auto watch = std::make_shared<Watch>();
    {
      std::lock_guard watches(slot->watches_mutex);
      slot->watches.push_back(watch);
    }
    return Attached(Owner{stream.stream, slot, size}, encoding->hub(), encoding->inbox(), std::move(watch),
                    std::move(permit), *gen, encoding->width(), encoding->height());
  }
}

Acquired acquire(ViewerPermit permit, const Target& target) {
  if (!target) return acquire_display(std::move(permit));
  return acquire_window(std::move(permit), target->id, target->size);
}

// ---- release ----

void release_display(std::uint64_t stream) {
  std::optional<Display> taken;
  {
    auto& state = display_state();
    std::lock_guard lock(state.mutex);
    if (!state.display || state.display->stream != stream) return;
    if (state.display->encoding->viewers < 2) {
      taken = std::move(state.display);
      state.display.reset();
    } else {
      --state.display->encoding->viewers;
    }
  }
  taken.reset();
}

void release_window(const std::shared_ptr<WindowSlot>& slot, std::uint64_t stream, window::Size size) {
  std::unique_ptr<Encoding> removed;
  std::unique_ptr<WindowStream> taken;
  {
    std::lock_guard lock(slot->stream_mutex);
    auto& st = slot->stream;
    if (!st || st->stream != stream) return;
    auto it = std::find_if(st->encodings.begin(), st->encodings.end(), [&](const auto& e) { return e.first == size; });
    if (it == st->encodings.end()) return;
    if (it->second->viewers > 1) {
      --it->second->viewers;
      return;
    }
    removed = std::move(it->second);
    st->encodings.erase(it);
    st->source->remove(removed->inbox());
    if (st->encodings.empty()) {
      slot->retire();
      taken = std::move(st);
    }
  }
  removed.reset();
  if (taken) {
    fmt::print(stderr, "viewer window {}: stream stopped\n", slot->window());
    taken.reset();
  }
}

void wait_for_releases() {
  auto& r = releases();
  std::unique_lock lock(r.mutex);
  r.done.wait(lock, [&] { return r.running == 0; });
}

std::optional<std::size_t> display_viewers() {
  auto& state = display_state();
  std::lock_guard lock(state.mutex);
  if (!state.display) return std::nullopt;
  return state.display->encoding->viewers;
}

std::vector<std::shared_ptr<WindowSlot>> window_slots() {
  auto& w = windows();
  std::lock_guard lock(w.mutex);
  return w.slots;
}

void fail_release_threads(bool fail) { FAIL_RELEASE_THREADS.store(fail); }

}  // namespace macos::stream
