#include "macos/capture/capture.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "macos/ax/app_windows.h"
#include "macos/ax/windows.h"
#include "macos/capture/channel.h"
#include "platform/permissions.h"
#include "platform/window_server.h"

namespace macos::capture {
namespace {

using error::Code;
namespace pc = platform::capture;
using platform::clock::Instant;

constexpr std::string_view NO_PERMISSION = "Screen Recording permission is not granted";

platform::clock::Duration remaining(Instant deadline) {
  const auto now = platform::clock::now();
  return deadline > now ? deadline - now : platform::clock::Duration::zero();
}

// One line on standard error in a single write, so that lines of other threads do not mix in.
void say(std::string_view what, const error::Error& e) {
  const auto line = fmt::format("{}: {}\n", what, e);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

bool overlaps(const model::Bounds& a, const model::Bounds& r) {
  return a.x + a.width > r.x && r.x + r.width > a.x && a.y + a.height > r.y && r.y + r.height > a.y;
}

// Whether `a` reaches more than 1 point past any edge of `r`.
bool reaches_past(const model::Bounds& a, const model::Bounds& r) {
  return a.x < r.x - 1 || a.y < r.y - 1 || a.x + a.width > r.x + r.width + 1 || a.y + a.height > r.y + r.height + 1;
}

model::Bounds main_display_rect() {
  const auto b = platform::window_server::display_bounds(platform::window_server::main_display());
  return b ? model::Bounds{b->x, b->y, b->width, b->height} : model::Bounds{};
}

// A frame's pixels, read in place while its base address is locked.
Result<Encoded> encode_frame(const Frame& frame, const Geometry& geometry, const std::optional<model::Bounds>& clip,
                             Instant deadline) {
  auto& buffer = *frame.buffer;
  if (buffer.pixel_format_type() != pc::PIXEL_FORMAT_BGRA) {
    return fail(Code::CaptureFailed, "Capture stream delivered a pixel format other than BGRA");
  }
  if (buffer.lock_base_address(true) != 0) {
    return fail(Code::CaptureFailed, "Captured frame could not be locked for reading");
  }
  Result<Encoded> out;
  const std::uint64_t width = buffer.width(), height = buffer.height(), row = buffer.bytes_per_row();
  const std::uint8_t* base = buffer.base_address();
  std::uint64_t length = 0;
  if (!base || row / 4 < width || __builtin_mul_overflow(row, height, &length)) {
    out = fail(Code::CaptureFailed, "Captured frame has no readable pixels");
  } else {
    out = encode(Pixels{base, length, width, height, row, false, true}, geometry, clip, deadline);
  }
  buffer.unlock_base_address(true);
  return out;
}

}  // namespace

std::vector<std::uint32_t> ax_window_numbers(pid_t pid) {
  std::vector<std::uint32_t> out;
  for (auto& w : ax::app_windows(pid)) out.push_back(w.number);
  return out;
}

Result<Mode> mode_of(const model::Target& target, const AppWindowNumbers& app_windows) {
  auto stack = windows::stack();
  if (!stack) return fail(std::move(stack.error()));
  auto me = std::find_if(stack->begin(), stack->end(), [&](const windows::Stacked& s) {
    return s.pid == target.pid && s.number == target.window_id;
  });
  if (me == stack->end()) return Mode::of_window(NOT_ON_SCREEN);
  if (me->sharing) return fail(Code::CaptureFailed, std::string(SHARING_BLOCKED));

  const auto& r = target.bounds;
  auto displays = platform::window_server::displays_with_rect(platform::Rect{r.x, r.y, r.width, r.height});
  if (!displays || displays->size() != 1) return Mode::of_window(SPANS_DISPLAYS);
  const auto id = displays->front();
  const auto d = platform::window_server::display_bounds(id);
  if (!d) return Mode::of_window(SPANS_DISPLAYS);
  if (reaches_past(r, model::Bounds{d->x, d->y, d->width, d->height})) return Mode::of_window(PAST_DISPLAY);

  std::optional<std::vector<std::uint32_t>> listed;  // asked once, when first needed
  for (auto it = stack->begin(); it != me; ++it) {
    if (it->layer > 0 || !overlaps(it->bounds, r)) continue;
    bool covers = it->pid != target.pid || reaches_past(it->bounds, r);
    if (!covers) {
      if (!listed) listed = app_windows(target.pid);
      covers = std::find(listed->begin(), listed->end(), it->number) != listed->end();
    }
    if (covers) return Mode::of_window(COVERED);
  }
  return Mode::of_display(id);
}

Result<std::shared_ptr<const Frame>> next_frame(Slot& slot, Instant deadline) {
  std::unique_lock lock(slot.mutex);
  const auto seen = slot.latest.callbacks;
  platform::clock::wait_until(slot.changed, lock, deadline,
                              [&] { return slot.latest.stopped || slot.latest.frame; });
  if (!slot.latest.stopped) {
    const auto fresh = platform::clock::now() + std::min<platform::clock::Duration>(FRESH_FRAME_WAIT, remaining(deadline));
    platform::clock::wait_until(slot.changed, lock, fresh,
                                [&] { return slot.latest.stopped || slot.latest.callbacks != seen; });
  }
  if (slot.latest.stopped) return fail(Code::CaptureFailed, fmt::format("Capture stream stopped: {}", *slot.latest.stopped));
  if (slot.latest.frame) return slot.latest.frame;
  return fail(Code::Timeout, "Capture stream delivered no frame within 2 seconds");
}

Result<Encoded> screenshot_once(const model::Surface& surface, const Mode& mode,
                                const std::optional<model::Bounds>& clip, ipc::ObservationHolder permit,
                                Instant deadline) {
  auto [started_tx, started_rx] = make_channel<Result<void>>();
  auto [result_tx, result_rx] = make_channel<Result<Encoded>>();

  pc::get_shareable_content(
      true, mode.is_window(),
      [surface, mode, clip, permit = std::move(permit), deadline, started = std::move(started_tx),
       result = std::move(result_tx)](std::shared_ptr<const pc::ShareableContent> content,
                                      std::optional<pc::Error> error) mutable {
        if (!time_left(deadline)) return void(started.send(fail(deadline_error())));
        if (error || !content) return void(started.send(fail(framework_error(error, "Shareable content enumeration"))));
        auto prepared = prepare(*content, surface, mode, deadline);
        if (!prepared) return void(started.send(fail(std::move(prepared.error()))));
        auto config = configuration(prepared->geometry);
        // The image's handler keeps a permit handle of its own until the platform lets it go.
        pc::capture_image(
            std::move(prepared->filter), std::move(config),
            [result = std::move(result), deadline, permit, geometry = prepared->geometry, clip](
                std::shared_ptr<const pc::Image> image, std::optional<pc::Error> error) mutable {
              if (!time_left(deadline)) return void(result.send(fail(deadline_error())));
              if (error || !image) return void(result.send(fail(framework_error(error, "Screen capture"))));
              result.send(encode_image(*image, geometry, clip, deadline));
            });
        started.send({});
      });

  if (!time_left(deadline)) return fail(deadline_error());
  auto started = started_rx.receive_until(deadline);
  if (!started) {
    return fail(Code::Timeout,
                fmt::format("ScreenCaptureKit enumeration did not complete within 2 seconds: {}", text(started.error())));
  }
  if (!*started) return fail(std::move(started->error()));

  if (!time_left(deadline)) return fail(deadline_error());
  auto result = result_rx.receive_until(deadline);
  if (!result) {
    return fail(Code::Timeout,
                fmt::format("ScreenCaptureKit capture did not complete within 2 seconds: {}", text(result.error())));
  }
  return std::move(*result);
}

Result<Encoded> capture(const model::Surface& surface, const std::optional<model::Bounds>& clip,
                        ipc::ObservationHolder permit, const AppWindowNumbers& app_windows) {
  if (!platform::permissions::preflight_screen_capture()) return fail(Code::PermissionDenied, std::string(NO_PERMISSION));
  const Instant deadline = platform::clock::now() + CAPTURE_LIMIT;

  const auto key = SurfaceKey::of(surface);
  model::Bounds rect;
  Mode mode;
  if (const auto* target = surface.target()) {
    rect = target->bounds;
    auto m = mode_of(*target, app_windows);
    if (!m) return fail(std::move(m.error()));
    mode = std::move(*m);
  } else {
    rect = main_display_rect();
    mode = Mode::of_display(platform::window_server::main_display());
  }

  std::shared_ptr<Slot> slot;
  Geometry geometry;
  if (auto reused = lookup(key, rect, mode)) {
    slot = std::move(reused->slot);
    geometry = std::move(reused->geometry);
  } else {
    auto entry = start(surface, mode, key, deadline);
    if (!entry) {
      const auto code = entry.error().code;
      if (code == Code::PermissionDenied || code == Code::StaleTarget) return fail(std::move(entry.error()));
      say("Capture stream did not start, taking one screenshot instead", entry.error());
      return screenshot_once(surface, mode, clip, std::move(permit), deadline);
    }
    slot = (*entry)->slot;
    geometry = (*entry)->geometry;
    insert(std::move(*entry));
  }
  schedule_reap();

  auto frame = next_frame(*slot, deadline);
  if (!frame) {
    say("Capture stream delivered no frame, taking one screenshot instead", frame.error());
    slot.reset();
    forget(surface);
    return screenshot_once(surface, mode, clip, std::move(permit), deadline);
  }
  slot.reset();
  return encode_frame(**frame, geometry, clip, deadline);
}

}  // namespace macos::capture
