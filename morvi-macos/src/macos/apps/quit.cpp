#include "macos/apps/quit.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "macos/ax/windows.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace macos::quit {
namespace {

using namespace std::chrono_literals;
namespace clock = platform::clock;

constexpr std::size_t MENU_LIST = 256;  // entries read of each level of the menu bar
constexpr clock::Duration GRACE = 2s;
constexpr clock::Duration AFTER_SIGTERM = 3s;
constexpr clock::Duration POLL = 50ms;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A key equivalent of "q" or "Q" with the modifiers value 0 (the Command key alone).
Result<bool> is_quit_item(const ax::Live& item) {
  auto key = item.string("AXMenuItemCmdChar");
  if (!key) return std::unexpected(std::move(key.error()));
  auto modifiers = item.copy("AXMenuItemCmdModifiers");
  if (!modifiers) return std::unexpected(std::move(modifiers.error()));
  if (!*key || (**key != "q" && **key != "Q")) return false;
  if (!*modifiers) return false;
  const auto n = platform::ax::number_i64(**modifiers);
  return n && n->exact && n->value == 0;
}

// Presses the Quit item; what goes wrong is said on standard error and left to SIGTERM.
void press_quit(std::int32_t pid) {
  auto pressed = [&]() -> Result<bool> {
    auto app = ax::Live::application(pid);
    if (!app) return std::unexpected(std::move(app.error()));
    auto item = find_quit_item(*app);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) return false;
    if (auto done = (*item)->perform("AXPress"); !done) return std::unexpected(std::move(done.error()));
    return true;
  }();
  if (!pressed) {
    say(fmt::format("Pressing Quit in process {} failed: {}\n", pid, pressed.error()));
  } else if (!*pressed) {
    say(fmt::format("Process {} lists no Quit menu item; sending SIGTERM after the grace period\n", pid));
  }
}

// Polls every 50 ms until `limit` from now whether the process of that start time still runs;
// true once it is gone (or its pid belongs to another process).
bool gone_within(std::int32_t pid, std::int64_t started, clock::Duration limit) {
  const auto until = clock::now() + limit;
  for (;;) {
    if (windows::process_started_at_ms(pid) != started) return true;
    const auto now = clock::now();
    if (now >= until) return false;
    clock::sleep_until(std::min(now + POLL, until));
  }
}

nlohmann::json exited(bool gone) { return nlohmann::json{{"exited", gone}}; }

}  // namespace

Result<std::optional<ax::Live>> find_quit_item(const ax::Live& app) {
  auto bar = app.element("AXMenuBar");
  if (!bar) return std::unexpected(std::move(bar.error()));
  if (!*bar) return std::nullopt;
  auto items = (*bar)->children_up_to("AXChildren", MENU_LIST);
  if (!items) return std::unexpected(std::move(items.error()));
  for (const auto& item : *items) {
    auto menus = item.children_up_to("AXChildren", MENU_LIST);
    if (!menus) return std::unexpected(std::move(menus.error()));
    for (const auto& menu : *menus) {
      auto entries = menu.children_up_to("AXChildren", MENU_LIST);
      if (!entries) return std::unexpected(std::move(entries.error()));
      for (const auto& entry : *entries) {
        auto match = is_quit_item(entry);
        if (!match) return std::unexpected(std::move(match.error()));
        if (*match) return entry;
      }
    }
  }
  return std::nullopt;
}

Result<bool> signal_if_same(std::int32_t pid, std::int64_t started) {
  // Read right before the signal: a pid that another process took over since the last look
  // must not be signalled.
  if (windows::process_started_at_ms(pid) != started) return false;
  if (const int err = platform::process::send_signal(pid, SIGTERM); err != 0 && err != ESRCH) {
    error::Error e(error::Code::Internal,
                   fmt::format("SIGTERM to process {} failed: {}", pid, std::generic_category().message(err)));
    e.os_status = err;
    return std::unexpected(std::move(e));
  }
  return true;
}

Result<nlohmann::json> quit(std::int32_t pid) {
  const auto started = windows::process_started_at_ms(pid);
  if (!started) return fail(error::Code::StaleTarget, fmt::format("Process {} is not running", pid));

  press_quit(pid);
  if (gone_within(pid, *started, GRACE)) return exited(true);
  auto signalled = signal_if_same(pid, *started);
  if (!signalled) return std::unexpected(std::move(signalled.error()));
  if (!*signalled) return exited(true);
  return exited(gone_within(pid, *started, AFTER_SIGTERM));
}

}  // namespace macos::quit
