// One screenshot of an observation's surface: read from a running capture stream of the cache
// (started on first use), or, when the stream cannot start or gives no frame, one image of the
// screenshot manager. Also the choice between capturing a window's region of its display and the
// window alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "ipc/permit.h"
#include "macos/capture/encode.h"
#include "macos/capture/filters.h"
#include "macos/capture/streams.h"
#include "model/bounds.h"
#include "model/target.h"
#include "platform/clock.h"

namespace macos::capture {

// The whole capture's limit, from just after the permission check.
inline constexpr auto CAPTURE_LIMIT = std::chrono::seconds(2);
// How long a reused stream waits for a callback newer than the request.
inline constexpr auto FRESH_FRAME_WAIT = std::chrono::milliseconds(50);

inline constexpr std::string_view NOT_ON_SCREEN = "the window is not on screen";
inline constexpr std::string_view SPANS_DISPLAYS = "the window spans displays or lies off every display";
inline constexpr std::string_view PAST_DISPLAY = "the window extends past its display";
inline constexpr std::string_view COVERED = "another window covers part of the window";
inline constexpr std::string_view SHARING_BLOCKED =
    "The application blocks screen capture of this window; read its tree instead";

// The window numbers of an application's accessibility windows.
using AppWindowNumbers = std::function<std::vector<std::uint32_t>(pid_t)>;
// The numbers that macos::ax::app_windows lists.
std::vector<std::uint32_t> ax_window_numbers(pid_t pid);

// How a window surface is captured: its display's region when it lies wholly on one display with
// nothing in front of it, else the window alone with the reason. `app_windows` is asked at most
// once, and only for a window of the target's own application lying over it within its frame.
Result<Mode> mode_of(const model::Target& target, const AppWindowNumbers& app_windows = ax_window_numbers);

// The slot's latest complete frame, at least one callback newer than the call when one comes
// within 50 ms (or the time left); the stop when the stream reported one.
Result<std::shared_ptr<const Frame>> next_frame(Slot& slot, platform::clock::Instant deadline);

// One image of the screenshot manager. The permit travels into the platform's completion
// handlers and is released only when the platform has released them, even after a time-out.
Result<Encoded> screenshot_once(const model::Surface& surface, const Mode& mode,
                                const std::optional<model::Bounds>& clip, ipc::ObservationHolder permit,
                                platform::clock::Instant deadline);

// A screenshot of the surface, cropped to `clip` (points from the surface's top-left corner).
Result<Encoded> capture(const model::Surface& surface, const std::optional<model::Bounds>& clip,
                        ipc::ObservationHolder permit, const AppWindowNumbers& app_windows = ax_window_numbers);

}  // namespace macos::capture
