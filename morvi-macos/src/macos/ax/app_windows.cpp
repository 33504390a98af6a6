#include "macos/ax/app_windows.h"

#include <array>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/ax/shared.h"
#include "macos/ax/walk.h"
#include "platform/ax.h"

namespace macos::ax {
namespace {

namespace pax = platform::ax;

constexpr std::size_t MOST_TITLED = 256;
constexpr std::size_t MOST_LISTED = 5000;

std::optional<std::uint32_t> number_of(const Result<std::optional<Ref>>& answer) {
  if (!answer || !*answer) return std::nullopt;
  auto element = Element::checked(**answer);
  if (!element) return std::nullopt;
  return Live::of(*element).window_id();
}

}  // namespace

std::vector<AppWindow> app_windows(pid_t pid) {
  if (!pax::is_process_trusted()) return {};
  auto app = Live::application(pid);
  if (!app) return {};
  auto windows = app->children_up_to("AXWindows", MOST_TITLED);
  if (!windows) return {};
  std::vector<AppWindow> out;
  for (const auto& window : *windows) {
    const auto number = window.window_id();
    if (!number) continue;
    auto title = window.string("AXTitle");
    out.push_back(AppWindow{*number, title && *title ? std::move(**title) : std::string()});
  }
  return out;
}

std::optional<std::uint32_t> focused_window(pid_t pid) {
  if (!pax::is_process_trusted()) return std::nullopt;
  auto app = Live::application(pid);
  if (!app) return std::nullopt;
  if (auto number = number_of(app->copy("AXFocusedWindow"))) return number;
  return number_of(app->copy("AXMainWindow"));
}

Result<Element> application_element(pid_t pid) {
  auto app = Live::application(pid);
  if (!app) return std::unexpected(std::move(app.error()));
  return Element::checked(app->ref());
}

Result<bool> resolves_to(const model::Target& target, std::uint32_t window) {
  const auto function = get_window();
  if (!function) return fail(error::Code::Unsupported, std::string(LOOKUP_UNAVAILABLE));
  auto app = application_element(target.pid);
  if (!app) return std::unexpected(std::move(app.error()));
  auto walk = Walk::open(WINDOW_READ_MS);
  model::Target probe = target;
  probe.window_id = window;
  auto located = walk.window(*app, probe, *function);
  if (!located) return std::unexpected(std::move(located.error()));
  return located->target.window_id == target.window_id;
}

Result<Element> application_window(pid_t pid, std::uint32_t window) {
  const auto function = get_window();
  if (!function) return fail(error::Code::Unsupported, std::string(LOOKUP_UNAVAILABLE));
  auto app = application_element(pid);
  if (!app) return std::unexpected(std::move(app.error()));
  auto walk = Walk::open(WINDOW_READ_MS);
  auto listed = walk.listing(*app, "AXWindows", MOST_LISTED);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (*listed) {
    for (auto& element : (*listed)->elements) {
      auto number = walk.window_id(element, *function);
      if (number && *number == window) return std::move(element);
    }
  }
  return fail(error::Code::NoWindow, fmt::format("Window {} is not among the application's windows", window));
}

Result<void> make_main(pid_t pid, std::uint32_t window) {
  auto element = application_window(pid, window);
  if (!element) return std::unexpected(std::move(element.error()));
  // The walk left its own short time-out on the handle; a write gets the writes' time.
  pax::set_messaging_timeout(element->ref(), WRITE_TIMEOUT_S);
  return ax_result(set_true(*element, "AXMain"), "Set AXMain");
}

}  // namespace macos::ax
