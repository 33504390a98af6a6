// Finding, inside one application, the accessibility window that carries a window-server number.
// Elements carry no number except through the private call, and the element that carries it need
// not be a top-level window (a sheet, a dialog, a panel drawn inside another window), so the cheap
// direct match comes first, then the application's pop-ups, then a bounded depth-first search.
#include <algorithm>
#include <array>
#include <tuple>

#include "macos/ax/walk.h"
#include "macos/ax/shared.h"
#include "macos/ax/windows.h"

namespace macos::ax {

namespace {

constexpr std::size_t WINDOW_LIMIT = 5000;
constexpr std::size_t SEARCH_LIMIT = 5001;  // the visit counter stops here
constexpr std::size_t SEARCH_DEPTH = 64;
constexpr int CLIMB = 64;

bool popup_role(const std::optional<std::string>& role) {
  return role && (*role == "AXMenu" || *role == "AXSheet" || *role == "AXDialog");
}

}  // namespace

Result<Located> Walk::window(const Element& application, const model::Target& target, WindowFunction function) {
  // The role of one element as text.
  const auto role_of = [&](const Element& e) -> Result<std::optional<std::string>> {
    auto slots = attributes(e, std::array<std::string_view, 1>{ROLE});
    if (!slots) return std::unexpected(std::move(slots.error()));
    return text(std::move((*slots)[0]), ROLE, ROLE_BYTES);
  };
  // Whether the element carries the number; an element without one is passed over.
  const auto carries = [&](const Element& e) -> Result<bool> {
    auto number = window_id(e, function);
    if (number) return *number == target.window_id;
    if (number.error().code == error::Code::AccessibilityFailed) return false;
    return std::unexpected(std::move(number.error()));
  };

  auto windows_listing = listing(application, "AXWindows", WINDOW_LIMIT);
  if (!windows_listing) return std::unexpected(std::move(windows_listing.error()));
  const bool windows_truncated = *windows_listing && (*windows_listing)->truncated;
  std::vector<Element> windows = *windows_listing ? std::move((*windows_listing)->elements) : std::vector<Element>{};

  auto children_listing = listing(application, "AXChildren", WINDOW_LIMIT);
  if (!children_listing) return std::unexpected(std::move(children_listing.error()));
  std::vector<Element> children = *children_listing ? std::move((*children_listing)->elements) : std::vector<Element>{};

  std::optional<Element> focus;
  {
    auto slots = attributes(application, std::array<std::string_view, 2>{"AXFocusedWindow", "AXMainWindow"});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto& [focused, main] = *slots;
    if (!focused) return std::unexpected(std::move(focused.error()));
    if (!main) return std::unexpected(std::move(main.error()));
    std::optional<Ref> chosen = *focused ? std::move(*focused) : std::move(*main);
    if (chosen) {
      auto checked = Element::checked(std::move(*chosen));
      if (!checked) return std::unexpected(std::move(checked.error()));
      focus = std::move(*checked);
    }
  }

  std::vector<Element> popups;
  for (const auto& child : children) {
    auto role = role_of(child);
    if (!role) return std::unexpected(std::move(role.error()));
    if (popup_role(*role)) popups.push_back(child);
  }

  std::optional<Element> candidate;
  // Direct match among the top-level windows.
  for (const auto& w : windows) {
    auto match = carries(w);
    if (!match) return std::unexpected(std::move(match.error()));
    if (!*match) continue;
    candidate = w;
    auto slots = attributes(w, std::array<std::string_view, 2>{ROLE, "AXSubrole"});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto role = text(std::move((*slots)[0]), ROLE, ROLE_BYTES);
    if (!role) return std::unexpected(std::move(role.error()));
    auto subrole = text(std::move((*slots)[1]), "AXSubrole", ROLE_BYTES);
    if (!subrole) return std::unexpected(std::move(subrole.error()));
    const bool dialog = popup_role(*role) || (*subrole && (**subrole == "AXSystemDialog" || **subrole == "AXDialog"));
    if (dialog) {
      // Listed on its own, but perhaps drawn as a sheet or child of another window.
      for (const auto& other : windows) {
        if (other == w) continue;
        auto inside = descendants(other, WINDOW_LIMIT, true);
        if (!inside) return std::unexpected(std::move(inside.error()));
        if (std::ranges::find(inside->elements, w) != inside->elements.end()) {
          candidate = other;
          break;
        }
      }
    }
    break;
  }

  bool search = !candidate;
  if (!candidate) {
    for (const auto& p : popups) {
      auto match = carries(p);
      if (!match) return std::unexpected(std::move(match.error()));
      if (!*match) continue;
      if (focus) {
        candidate = focus;
        search = false;
      }
      break;
    }
  }

  if (search) {
    std::vector<std::tuple<Element, Element, std::size_t>> stack;
    for (const auto& w : windows) stack.emplace_back(w, w, 0);
    std::size_t counter = 1;
    while (!stack.empty()) {
      if (counter >= SEARCH_LIMIT) break;
      auto [node, root, depth] = std::move(stack.back());
      stack.pop_back();
      auto match = carries(node);
      if (!match) return std::unexpected(std::move(match.error()));
      if (*match) {
        candidate = root;
        break;
      }
      if (depth < SEARCH_DEPTH) {
        const std::size_t used = stack.size() + counter;
        const std::size_t room = WINDOW_LIMIT > used ? WINDOW_LIMIT - used : 0;
        auto below = descendants(node, room, depth == 0);
        if (!below) return std::unexpected(std::move(below.error()));
        for (auto it = below->elements.rbegin(); it != below->elements.rend(); ++it)
          stack.emplace_back(std::move(*it), root, depth + 1);
      }
      ++counter;
    }
    if (!candidate) {
      if (windows_truncated || counter >= SEARCH_LIMIT)
        return fail(error::Code::AccessibilityFailed, "AX window lookup exceeded the element limit");
      return fail(error::Code::AccessibilityFailed, "No AX window matches the requested window id");
    }
  }

  // Climb to the top-level window holding the candidate.
  for (int step = 0; step < CLIMB; ++step) {
    auto slots = attributes(*candidate, std::array<std::string_view, 1>{PARENT});
    if (!slots) return std::unexpected(std::move(slots.error()));
    auto& up = (*slots)[0];
    if (!up) return std::unexpected(std::move(up.error()));
    if (!*up) break;
    auto parent = Element::checked(std::move(**up));
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto role = role_of(*parent);
    if (!role) return std::unexpected(std::move(role.error()));
    if (*role != "AXWindow") break;
    candidate = std::move(*parent);
  }

  auto number = window_id(*candidate, function);
  if (!number) return std::unexpected(std::move(number.error()));
  model::Target located = target;
  if (*number != target.window_id) {
    auto listed_windows = macos::windows::on_screen();
    if (!listed_windows) return std::unexpected(std::move(listed_windows.error()));
    const auto it = std::ranges::find_if(*listed_windows, [&](const macos::windows::WindowInfo& info) {
      return info.pid == target.pid && info.number == *number;
    });
    if (it == listed_windows->end()) return fail(error::Code::StaleTarget, "The parent AX window is not on screen");
    located.window_id = *number;
    located.bounds = it->bounds;
  }
  if (!(focus && *focus == *candidate)) popups.clear();
  return Located{std::move(popups), std::move(*candidate), located};
}

}  // namespace macos::ax
