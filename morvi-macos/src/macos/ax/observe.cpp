// Roots of a window observation and of a screen observation, accessibility enablement, and the
// retry with a longer budget.
#include "macos/ax/observe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/ax/shared.h"
#include "macos/ax/text.h"
#include "macos/ax/windows.h"
#include "platform/process.h"
#include "platform/window_server.h"
#include "platform/workspace.h"

namespace macos::ax {

namespace pax = platform::ax;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t FIRST_BUDGET_MS = 1500;
constexpr std::uint64_t SECOND_BUDGET_MS = 3000;
constexpr std::size_t ROOT_LIST = 256;
constexpr std::size_t STACK_EXAMINED = 256;
constexpr std::size_t WINDOW_ROOTS = 8;
constexpr auto ENABLE_WAIT = 500ms;
constexpr auto ENABLE_POLL = 50ms;

constexpr std::string_view NO_APPLICATION = "AX application creation returned null";
constexpr std::string_view EXTRAS_MENU_BAR = "AXExtrasMenuBar";

Result<Element> application(pid_t pid) {
  Ref app = pax::create_application(pid);
  if (pax::type_of(app) == pax::TypeId::None) return fail(error::Code::AccessibilityFailed, std::string(NO_APPLICATION));
  return Element::checked(std::move(app));
}

// The pid of the first running, not terminated application with this bundle identifier.
std::optional<pid_t> running_bundle(std::string_view bundle_id) {
  for (const auto& app : platform::workspace::running_applications())
    if (app.bundle_id == bundle_id && !app.terminated) return app.pid;
  return std::nullopt;
}

bool running(pid_t pid) {
  const auto app = platform::workspace::application(pid);
  return app && !app->terminated;
}

// Switches the application's accessibility on once per process start, then waits briefly for its
// children to show. Only the messaging time-out's failure is an error.
Result<void> enable(const Element& app, pid_t pid) {
  const auto info = platform::process::bsd_info(pid);
  const bool known = info.bytes == platform::process::BSD_INFO_BYTES;
  const std::pair start{info.start_seconds, info.start_microseconds};
  bool enabled = false;
  {
    auto& record = ENABLED_PROCESSES();
    std::lock_guard lock(record.mutex);
    if (known)
      if (const auto it = record.started.find(pid); it != record.started.end() && it->second == start) return {};
    if (auto r = ax_result(pax::set_messaging_timeout(app.ref(), 0.1f), "Set AX enablement messaging timeout"); !r)
      return r;
    Status status = set_true(app, "AXManualAccessibility");
    if (status == pax::ATTRIBUTE_UNSUPPORTED) status = set_true(app, "AXEnhancedUserInterface");
    enabled = status == pax::SUCCESS;
    if (enabled && known) record.started.insert_or_assign(pid, start);
  }
  if (!enabled) return {};
  const auto until = platform::clock::now() + ENABLE_WAIT;
  const Live live = Live::of(app);
  while (true) {
    auto kids = live.children_up_to(CHILDREN, ROOT_LIST);
    if (!kids || !kids->empty()) break;
    if (platform::clock::now() + ENABLE_POLL > until) break;
    platform::clock::sleep_for(ENABLE_POLL);
  }
  return {};
}

// One attribute of an element, as an element when it is one; errors of the read are the caller's.
Result<std::optional<Element>> element_of(Slot slot) {
  if (!slot) return std::unexpected(std::move(slot.error()));
  if (!*slot) return std::optional<Element>();
  auto checked = Element::checked(std::move(**slot));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::optional<Element>(std::move(*checked));
}

Result<Observed> window_attempt(const model::Target& target, const std::shared_ptr<model::Epochs>& epochs,
                                const Scope& scope, std::uint64_t budget, WindowFunction function) {
  auto app = application(target.pid);
  if (!app) return std::unexpected(std::move(app.error()));
  if (auto r = enable(*app, target.pid); !r) return std::unexpected(std::move(r.error()));

  Walk walk = Walk::open(budget);
  auto located = walk.window(*app, target, function);
  if (!located) return std::unexpected(std::move(located.error()));

  auto bar = walk.attributes(*app, std::array<std::string_view, 1>{MENU_BAR});
  if (!bar) return std::unexpected(std::move(bar.error()));
  auto menu_bar = element_of(std::move((*bar)[0]));
  if (!menu_bar) return std::unexpected(std::move(menu_bar.error()));

  std::vector<Root> roots;
  roots.push_back(Root{located->window, std::move(located->popups), std::nullopt, false});
  if (*menu_bar) roots.push_back(Root{std::move(**menu_bar), {}, std::nullopt, false});

  Walking input{model::Surface::window(located->target),
                scope,
                std::move(roots),
                located->target.bounds,
                std::move(*app),
                false,
                false,
                epochs,
                walk.deadline,
                budget};
  return walk_roots(std::move(input));
}

// The role of each child, kept when it is `role`.
Result<std::vector<Element>> with_role(Walk& walk, const std::vector<Element>& children, std::string_view role,
                                       bool first_only) {
  std::vector<Element> out;
  for (const auto& child : children) {
    auto slots = walk.attributes(child, std::array<std::string_view, 1>{ROLE});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto got = lookup_role(std::move((*slots)[0]));
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == role) {
      out.push_back(child);
      if (first_only) break;
    }
  }
  return out;
}

Result<Observed> screen_attempt(const std::shared_ptr<model::Epochs>& epochs, std::uint64_t budget,
                                WindowFunction function) {
  Walk walk = Walk::open(budget);
  std::vector<Root> roots;
  const auto added = [&](const Element& e) {
    return std::ranges::any_of(roots, [&](const Root& r) { return r.element == e; });
  };

  if (const auto front = platform::workspace::frontmost_application()) {
    auto app = application(front->pid);
    if (!app) return std::unexpected(std::move(app.error()));
    auto bar = walk.attributes(*app, std::array<std::string_view, 1>{MENU_BAR});
    if (bar) {
      auto menu_bar = element_of(std::move((*bar)[0]));
      if (!menu_bar) return std::unexpected(std::move(menu_bar.error()));
      if (*menu_bar) roots.push_back(Root{std::move(**menu_bar), {}, std::nullopt, false});
    }
  }

  auto stack = macos::windows::screen_windows();
  if (!stack) return std::unexpected(std::move(stack.error()));
  const std::int64_t status_level = platform::window_server::window_level(platform::window_server::LevelKey::Status);

  // Status-item menu bars.
  std::vector<pid_t> candidates;
  for (const auto& entry : *stack)
    if (entry.layer == status_level) candidates.push_back(entry.pid);
  for (const auto bundle : {"com.apple.systemuiserver", "com.apple.controlcenter"})
    if (const auto pid = running_bundle(bundle)) candidates.push_back(*pid);
  std::set<pid_t> tried;
  for (const pid_t pid : candidates) {
    if (!tried.insert(pid).second || !running(pid)) continue;
    if (auto r = walk.remaining(); !r) return std::unexpected(std::move(r.error()));
    auto app = application(pid);
    if (!app) continue;
    auto bar = walk.attributes(*app, std::array<std::string_view, 1>{EXTRAS_MENU_BAR});
    if (!bar) continue;
    auto extras = element_of(std::move((*bar)[0]));
    if (extras && *extras) roots.push_back(Root{std::move(**extras), {}, std::nullopt, false});
  }

  // The Dock's lists.
  if (const auto dock = running_bundle("com.apple.dock")) {
    auto app = application(*dock);
    if (!app) return std::unexpected(std::move(app.error()));
    if (auto kids = walk.children(*app, CHILDREN, ROOT_LIST)) {
      auto lists = with_role(walk, kids->elements, "AXList", false);
      if (!lists) return std::unexpected(std::move(lists.error()));
      for (auto& list : *lists) roots.push_back(Root{std::move(list), {}, std::string("dock"), false});
    }
  }

  // Windows, front to back.
  bool pre_capped = stack->size() > STACK_EXAMINED;
  std::unordered_map<pid_t, std::vector<std::pair<Element, std::uint32_t>>> windows_of;
  std::size_t window_roots = 0;
  const std::size_t examined = std::min(stack->size(), STACK_EXAMINED);
  for (std::size_t i = 0; i < examined && window_roots < WINDOW_ROOTS; ++i) {
    const auto& entry = (*stack)[i];
    if (auto r = walk.remaining(); !r) return std::unexpected(std::move(r.error()));
    if (entry.layer == status_level || !running(entry.pid)) continue;
    auto known = windows_of.find(entry.pid);
    if (known == windows_of.end()) {
      std::vector<std::pair<Element, std::uint32_t>> numbered;
      const auto read = [&]() -> Result<void> {
        auto app = application(entry.pid);
        if (!app) return std::unexpected(std::move(app.error()));
        auto listed_windows = walk.children(*app, "AXWindows", ROOT_LIST);
        if (!listed_windows) return std::unexpected(std::move(listed_windows.error()));
        for (auto& w : listed_windows->elements) {
          auto number = walk.window_id(w, function);
          if (!number) {
            const auto code = number.error().code;
            if (code == error::Code::PermissionDenied || code == error::Code::Timeout)
              return std::unexpected(std::move(number.error()));
            continue;
          }
          numbered.emplace_back(std::move(w), *number);
        }
        return {};
      };
      if (auto r = read(); !r) {
        const auto code = r.error().code;
        if (code == error::Code::PermissionDenied || code == error::Code::Timeout)
          return std::unexpected(std::move(r.error()));
        numbered.clear();
      }
      known = windows_of.emplace(entry.pid, std::move(numbered)).first;
    }
    const auto match = std::ranges::find_if(known->second, [&](const auto& w) { return w.second == entry.number; });
    if (match == known->second.end() || added(match->first)) continue;
    roots.push_back(Root{match->first, {}, std::nullopt, true});
    if (++window_roots == WINDOW_ROOTS && (i + 1 < stack->size() || stack->size() > STACK_EXAMINED)) pre_capped = true;
  }

  // The desktop.
  if (const auto finder = running_bundle("com.apple.finder")) {
    auto app = application(*finder);
    if (!app) return std::unexpected(std::move(app.error()));
    if (auto kids = walk.children(*app, CHILDREN, ROOT_LIST)) {
      auto desktop = with_role(walk, kids->elements, "AXScrollArea", true);
      if (!desktop) return std::unexpected(std::move(desktop.error()));
      if (!desktop->empty()) roots.push_back(Root{std::move(desktop->front()), {}, std::string("desktop"), true});
    }
  }

  const model::Bounds display = macos::windows::main_display();
  Walking input{model::Surface::screen(),
                Scope{Scope::Whole{}},
                std::move(roots),
                model::Bounds{0, 0, display.width, display.height},
                std::nullopt,
                true,
                pre_capped,
                epochs,
                walk.deadline,
                budget};
  return walk_roots(std::move(input));
}

Result<Observed> attempt(const model::Surface& surface, const std::shared_ptr<model::Epochs>& epochs,
                         const Scope& scope, std::uint64_t budget) {
  const auto function = get_window();
  if (!function) return fail(error::Code::Unsupported, "Exact AX window lookup is unavailable on this macOS version");
  if (const model::Target* target = surface.target()) return window_attempt(*target, epochs, scope, budget, *function);
  return screen_attempt(epochs, budget, *function);
}

}  // namespace

EnabledProcesses& ENABLED_PROCESSES() {
  static EnabledProcesses record;
  return record;
}

Result<std::optional<std::string>> lookup_role(Slot answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::optional<std::string>();
  return macos::text::whole(**answer);
}

Result<Observed> observe(const model::Surface& surface, std::shared_ptr<model::Epochs> epochs, const Scope& scope) {
  auto result = attempt(surface, epochs, scope, FIRST_BUDGET_MS);
  if (!result && (result.error().code == error::Code::AccessibilityFailed || result.error().code == error::Code::Timeout))
    result = attempt(surface, epochs, scope, SECOND_BUDGET_MS);
  if (!result && result.error().os_status == pax::CANNOT_COMPLETE) {
    error::Error& e = result.error();
    e.code = error::Code::Timeout;
    e.os_status.reset();
    e.index.reset();
    e.record.reset();
  }
  return result;
}

}  // namespace macos::ax
