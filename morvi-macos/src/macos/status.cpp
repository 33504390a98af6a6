#include "macos/status.h"

#include <mutex>

#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/keep_awake.h"
#include "macos/presence/arrange.h"
#include "macos/presence/cursor.h"
#include "platform/permissions.h"

namespace macos {

nlohmann::json status() {
  bool accessibility = platform::permissions::accessibility_trusted();
  bool screen_recording = platform::permissions::preflight_screen_capture();
  bool tap = macos::input::TAP_INSTALLED.load();
  return nlohmann::json{{"permissions",
                         {{"accessibility", accessibility},
                          {"screenRecording", screen_recording},
                          {"sessionEventTap", tap}}},
                        {"platform", "macos"},
                        {"version", "0.1.0"}};
}

nlohmann::json stop(const std::function<void()>& stop_captures) {
  // The generation moves first, so a batch that checks it at any later point sees the stop.
  nlohmann::json stopped = macos::input::stop();
  {
    // Once this lock is had, no window write is running and every later write sees the new
    // generation.
    std::lock_guard writing(macos::arrange::WRITING);
    if (macos::arrange::PLACING.load() != 0) stopped["inFlight"] = true;
  }
  macos::cursor::send(macos::cursor::End{});
  macos::keep_awake::release_display();
  if (stop_captures) stop_captures();
  return stopped;
}

void end_sessions(ipc::EndParams params) {
  if (params.sessions) {
    for (const auto& session : *params.sessions) {
      macos::arrange::release(session);
      macos::cursor::post(session, macos::cursor::End{});
    }
  }
  if (params.everyone || !params.sessions) {
    macos::cursor::send(macos::cursor::End{});
    macos::keep_awake::release_display();
  }
}

}  // namespace macos
