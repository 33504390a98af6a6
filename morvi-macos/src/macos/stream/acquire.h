// The stream registry: which capture and which encoder a new viewer joins, starting them when
// none runs yet, sharing them between viewers, the limits (one display stream, three window
// streams, eight viewers in all), evicting a window nobody looks at when a fourth is asked for,
// and stopping captures and encoders when their last viewer leaves.
//
// acquire_display and acquire_window block (capture start, retries, encoder joins): they run on
// the viewer's start thread, never on the asynchronous runtime's workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "ipc/connection.h"
#include "macos/stream/capture.h"
#include "macos/stream/encoding.h"
#include "macos/stream/pipeline.h"
#include "macos/stream/target.h"
#include "platform/clock.h"

namespace macos::stream {

inline constexpr std::size_t MAX_VIEWERS = 8;
inline constexpr std::size_t MAX_WINDOW_STREAMS = 3;

inline constexpr std::uint16_t CLOSE_LIMIT = 4029;
inline constexpr std::uint16_t CLOSE_NO_WINDOW = 4004;
inline constexpr std::uint16_t CLOSE_EVICTED = 4009;
inline constexpr std::uint16_t CLOSE_FAILED = 1011;

// One place among the eight viewers of the process; given back when dropped.
using ViewerPermit = ipc::Permits::Permit;

// The process's viewer places (taken without waiting by the viewer session, before its start
// thread runs).
const std::shared_ptr<ipc::Permits>& viewer_permits();

// One viewer's visibility reports.
class Watch {
 public:
  Watch();
  void report(bool visible);
  // Since when the viewer has been hidden; none while visible or when its latest report is more
  // than 120 s old.
  std::optional<platform::clock::Instant> hidden_since(platform::clock::Instant now) const;

 private:
  mutable std::mutex mutex_;
  bool visible_ = true;
  platform::clock::Instant last_report_;
  platform::clock::Instant hidden_since_;
};

// The capture of one window and its encodings, at most one per size. Dropping it lets go of the
// source, stops the encodings in order, then the capture and its watch.
struct WindowStream {
  std::vector<std::pair<window::Size, std::unique_ptr<Encoding>>> encodings;
  std::shared_ptr<Source> source;
  std::unique_ptr<window::WindowCapture> capture;
  std::uint64_t width = 0;  // the window's native pixels
  std::uint64_t height = 0;
  std::uint64_t stream = 0;
  std::uint32_t window = 0;

  WindowStream() = default;
  WindowStream(const WindowStream&) = delete;
  WindowStream& operator=(const WindowStream&) = delete;
  ~WindowStream();
};

// One window among the streamed windows. Listed before its stream starts; once retired it is
// never joined again.
class WindowSlot {
 public:
  explicit WindowSlot(std::uint32_t window);
  ~WindowSlot();
  WindowSlot(const WindowSlot&) = delete;
  WindowSlot& operator=(const WindowSlot&) = delete;

  std::uint32_t window() const { return window_; }
  bool retired() const { return retired_.load(); }
  // Sets the flag and takes the slot out of the list.
  void retire();
  // Sets the flag alone, for a caller that holds the list and removes the slot itself.
  void retire_listed() { retired_.store(true); }
  // Since when every viewer of the slot has been hidden; none when one is visible, stale, or
  // when no viewer is attached.
  std::optional<platform::clock::Instant> unwatched_since(platform::clock::Instant now);

  std::mutex stream_mutex;
  std::unique_ptr<WindowStream> stream;  // under stream_mutex
  std::mutex watches_mutex;
  std::vector<std::weak_ptr<Watch>> watches;  // under watches_mutex

 private:
  std::uint32_t window_;
  std::atomic<bool> retired_{false};
};

// What a viewer is attached to: the display stream (no slot) or one size of a window stream.
struct Owner {
  std::uint64_t stream = 0;
  std::shared_ptr<WindowSlot> slot{};  // null: the display
  window::Size size = window::Size::Small;
};

// A viewer's hold on a stream. Dropping it lets go of the hub, inbox, watch and permit at once
// and undoes the attachment on a release thread of its own.
class Attached {
 public:
  Attached(Owner owner, std::shared_ptr<Hub> hub, std::shared_ptr<Inbox> inbox, std::shared_ptr<Watch> watch,
           ViewerPermit permit, std::uint32_t surface_gen, std::uint16_t width, std::uint16_t height);
  Attached(Attached&& other) noexcept;
  Attached& operator=(Attached&& other) noexcept;
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached();

  const std::optional<Owner>& owner() const { return owner_; }
  const std::shared_ptr<Hub>& hub() const { return hub_; }
  const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
  const std::shared_ptr<Watch>& watch() const { return watch_; }
  std::uint32_t surface_gen() const { return surface_gen_; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

 private:
  void release();

  std::optional<Owner> owner_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Watch> watch_;
  ViewerPermit permit_;
  std::uint32_t surface_gen_ = 0;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
};

// Why a viewer could not be attached, and the close code its connection ends with.
struct Refusal {
  error::Error error;
  std::uint16_t close = CLOSE_FAILED;
};

using Acquired = std::expected<Attached, Refusal>;

// Attaches to the main-display stream, starting it when needed.
Acquired acquire_display(ViewerPermit permit);
// Attaches to one size of one window's stream; retries about 1.5 s while three windows are
// streamed to visible viewers.
Acquired acquire_window(ViewerPermit permit, std::uint32_t window, window::Size size);
// The start thread's work: the display with no target, else the target's window and size.
Acquired acquire(ViewerPermit permit, const Target& target);

// Undo one attachment (release threads only). A stream id that is no longer current changes
// nothing.
void release_display(std::uint64_t stream);
void release_window(const std::shared_ptr<WindowSlot>& slot, std::uint64_t stream, window::Size size);

// Blocks until every release started so far has run (tests, shutdown).
void wait_for_releases();

// An encoded size: native w x h fitted into bw x bh, never enlarged, even sides, at least 64.
std::pair<std::uint16_t, std::uint16_t> fit(std::uint64_t w, std::uint64_t h, double bw, double bh);
// The display stream's bit rate for its capture size.
std::uint32_t display_bit_rate(std::uint64_t width, std::uint64_t height);

// What runs now (tests and diagnostics): the display stream's viewers (none without a display
// stream) and the listed window slots, in order.
std::optional<std::size_t> display_viewers();
std::vector<std::shared_ptr<WindowSlot>> window_slots();

// Tests: makes every later release thread fail to start, as when the system is out of threads.
void fail_release_threads(bool fail);

}  // namespace macos::stream
