#include "macos/input/launch_watch.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "macos/apps/bundle_path.h"
#include "macos/apps/launch.h"
#include "macos/input/records.h"
#include "macos/input/tap.h"
#include "macos/thread_name.h"
#include "macos/trace.h"
#include "platform/workspace.h"

namespace macos::launch {

std::optional<std::string> identity(pid_t pid) {
  auto app = platform::workspace::application(pid);
  if (!app || app->terminated) return std::nullopt;
  if (app->bundle_id) return app->bundle_id;
  if (app->bundle_path) return bundle_path(*app->bundle_path);
  return std::nullopt;
}

}  // namespace macos::launch

namespace macos::input {

namespace {

void print_failure(const error::Error& error) {
  std::fputs(fmt::format("Watching the launched application's activation failed: {}\n", error).c_str(), stderr);
}

void end_watch() {
  if (LAUNCH_WATCHES.fetch_sub(1) == 1) release_tap_when_idle();
}

}  // namespace

Guard launch_guard(std::optional<std::string> identity) {
  Guard guard = Guard::make(0, 0, std::move(identity));
  guard.watch_windows = false;
  return guard;
}

void watch_launch(Guard guard, const std::shared_ptr<std::atomic<bool>>& in_progress) {
  if (guard.person == 0) return;
  if (launch::identity(guard.person) == guard.identity) return;
  LAUNCH_WATCHES.fetch_add(1);
  if (!enable_for_launch_watch()) {
    print_failure(error::Error(error::Code::Timeout, "Main-thread event tap control timed out"));
    end_watch();
    return;
  }
  const std::uint64_t mark = BATCHES.load();
  try {
    std::thread(watch_after, std::move(guard), std::chrono::nanoseconds(LAUNCH_WINDOW), "the launch",
                std::weak_ptr<std::atomic<bool>>(in_progress), mark)
        .detach();
  } catch (const std::system_error& e) {
    // The count and the tap were taken for a thread that never ran: give them back.
    print_failure(error::Error(error::Code::Internal, fmt::format("Launch watch thread failed to start: {}", e.what())));
    end_watch();
  }
}

void watch_after(Guard guard, std::chrono::nanoseconds window, std::string_view label,
                 std::weak_ptr<std::atomic<bool>> flag, std::uint64_t batch_mark) {
  name_this_thread("morvi-macos-launch-watch");
  auto deadline = platform::clock::now() + window;
  while (platform::clock::now() < deadline) {
    platform::clock::sleep_for(LAUNCH_POLL);
    if (auto held = flag.lock(); held && held->load()) deadline = platform::clock::now() + window;
    std::lock_guard state(BATCH_STATE);
    const bool running = BATCH_RUNNING.load();
    if (running || BATCHES.load() != batch_mark) {
      const pid_t driven_pid = DRIVEN_PID.load();
      if (driven_pid == 0 || driven_pid == guard.target_pid) break;
      if (guard.identity && launch::identity(driven_pid) == guard.identity) {
        guard.target_pid = driven_pid;
        break;
      }
      if (running) continue;
      batch_mark = BATCHES.load();
      const pid_t front = frontmost_pid();
      if (!guard.caused(front)) {
        guard.person = front;
        guard.above = above_ids(front);
      }
    }
    if (auto checked = guard.check(true); !checked) trace::line("guard: after {}: {}", label, checked.error());
  }
  end_watch();
}

void watch_launch_of(const std::string& query, const std::weak_ptr<std::atomic<bool>>& in_progress) {
  auto flag = in_progress.lock();
  if (!flag) return;  // the launch has already ended
  // A query that names no application starts no watch; the launch itself then fails.
  auto identity = launch::bundle(query);
  if (!identity) return;
  watch_launch(launch_guard(std::move(*identity)), flag);
}

}  // namespace macos::input
