#include "macos/ax/actions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "macos/ax/text_match.h"

namespace macos::ax_actions {

namespace {

using ax::Live;

constexpr std::string_view SELECTED_TEXT = "AXSelectedText";
constexpr std::string_view ENABLED = "AXEnabled";

// Roles that scroll, nearest first from the element.
constexpr std::array<std::string_view, 6> SCROLLABLE = {"AXScrollArea", "AXList",     "AXTable",
                                                        "AXOutline",    "AXWebArea", "AXTextArea"};
// The element and up to 7 ancestors.
constexpr std::size_t SCROLL_SEARCH = 8;

bool lists(const std::vector<std::string>& names, std::string_view action) {
  return std::ranges::find(names, action) != names.end();
}

bool one_of(std::string_view role, std::initializer_list<std::string_view> roles) {
  return std::ranges::find(roles, role) != roles.end();
}

// The actions a click stands for on this role, in the order they are tried.
std::vector<std::string_view> click_candidates(actions::Button button, const std::optional<std::string>& role) {
  if (button == actions::Button::Right) return {"AXShowMenu"};
  if (button == actions::Button::Middle) return {};
  if (!role) return {"AXPress", "AXConfirm"};
  // Pressing these does not do what a click on them does (selecting, placing the caret).
  if (one_of(*role, {"AXRow", "AXCell", "AXImage", "AXGroup", "AXTextArea", "AXComboBox", "AXTextField", "AXStaticText",
                     "AXSearchField"}))
    return {};
  if (one_of(*role, {"AXStepper", "AXIncrementor"})) return {"AXIncrement"};
  if (one_of(*role, {"AXCheckBox", "AXRadioButton", "AXDisclosureTriangle"})) return {"AXPress"};
  if (one_of(*role, {"AXMenuItem", "AXMenuBarItem"})) return {"AXPress", "AXPick"};
  if (*role == "AXPopUpButton") return {"AXPress", "AXShowMenu"};
  return {"AXPress", "AXConfirm"};
}

std::string_view page_action(actions::Direction d) {
  switch (d) {
    case actions::Direction::Up: return "AXScrollUpByPage";
    case actions::Direction::Down: return "AXScrollDownByPage";
    case actions::Direction::Left: return "AXScrollLeftByPage";
    case actions::Direction::Right: return "AXScrollRightByPage";
  }
  return "AXScrollDownByPage";
}

std::unexpected<error::Error> cannot_write_as(std::string_view kind) {
  return fail(error::Code::Unsupported, fmt::format("The value cannot be written as the {} this element's AXValue holds", kind));
}

// A decimal floating-point number, the whole text and nothing else. One leading sign, "+" as
// well as "-" (from_chars takes only the minus).
std::optional<double> parse_decimal(const std::string& text) {
  double out = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(begin, end, out, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars says the same of a number too small for a double as of one too large; the small
    // one is still a number, written as the nearest double (zero or subnormal). The text is already
    // known to be a plain decimal, and the process keeps the "C" locale.
    const std::string digits(begin, end);
    const double nearest = std::strtod(digits.c_str(), nullptr);
    if (std::isfinite(nearest)) return nearest;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return out;
}

// The JSON value as the kind of `current`.
Result<nlohmann::json> converted(const nlohmann::json& current, const nlohmann::json& given) {
  if (current.is_boolean()) {
    if (given.is_boolean()) return given;
    if (given.is_number()) {
      const double n = given.get<double>();
      if (n == 1) return true;
      if (n == 0) return false;
    } else if (given.is_string()) {
      const auto& s = given.get_ref<const std::string&>();
      if (s == "true") return true;
      if (s == "false") return false;
    }
    return cannot_write_as("boolean");
  }
  if (current.is_number()) {
    std::optional<double> n;
    if (given.is_boolean()) n = given.get<bool>() ? 1.0 : 0.0;
    else if (given.is_number()) n = given.get<double>();
    else if (given.is_string()) n = parse_decimal(given.get_ref<const std::string&>());
    if (!n || !std::isfinite(*n)) return cannot_write_as("number");
    return *n;
  }
  if (current.is_string()) {
    if (given.is_string()) return given;
    return given.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return fail(error::Code::Unsupported, "AXValue does not report a supported scalar type");
}

Result<void> checked(const Check& check) { return check ? check() : Result<void>{}; }

}  // namespace

Result<Outcome> insert_text(const Live& element, std::string_view text, const Check& check) {
  auto settable = element.settable(SELECTED_TEXT);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return Outcome::NotDone;
  if (auto r = checked(check); !r) return std::unexpected(std::move(r.error()));
  // A refused write is typed instead, so its error goes no further.
  return element.set_string(SELECTED_TEXT, text) ? Outcome::Done : Outcome::NotDone;
}

Result<void> select_text(const Live& element, std::string_view text, std::optional<std::string_view> prefix,
                         std::optional<std::string_view> suffix, std::optional<actions::Cursor> cursor,
                         const Check& check) {
  auto value = element.string(ax::VALUE);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return fail(error::Code::Unsupported, "The element does not expose a text AXValue");
  auto range = text::matching_range(**value, text, prefix, suffix);
  if (!range) return std::unexpected(std::move(range.error()));
  if (!cursor) return element.set_selection(range->start, range->length, check);
  if (*cursor == actions::Cursor::Before) return element.set_selection(range->start, 0, check);
  return element.set_selection(range->start + range->length, 0, check);
}

Result<void> perform_action(const Live& element, std::string_view action, const Check& check) {
  auto names = element.actions();
  if (!names) return std::unexpected(std::move(names.error()));
  if (!lists(*names, action))
    return fail(error::Code::Unsupported, fmt::format("The element does not list accessibility action {}", action));
  if (auto r = checked(check); !r) return r;
  return element.perform(action);
}

Result<Outcome> click(const Live& element, actions::Button button, const Check& check) {
  auto enabled = element.boolean(ENABLED);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (*enabled == false) return Outcome::NotDone;
  auto role = element.string(ax::ROLE);
  if (!role) return std::unexpected(std::move(role.error()));
  auto names = element.actions();
  if (!names) return std::unexpected(std::move(names.error()));
  for (auto action : click_candidates(button, *role)) {
    if (!lists(*names, action)) continue;
    if (auto r = checked(check); !r) return std::unexpected(std::move(r.error()));
    auto done = element.perform(action);
    if (done) return Outcome::Done;
    // Without the permission a pointer click is refused too; anything else is clicked instead.
    if (done.error().code == error::Code::PermissionDenied) return std::unexpected(std::move(done.error()));
    return Outcome::NotDone;
  }
  return Outcome::NotDone;
}

Result<Outcome> scroll(const Live& element, actions::Direction direction, double amount, const Check& check) {
  if (!std::isfinite(amount)) return Outcome::NotDone;
  const double pages = std::round(amount);
  if (pages < 1 || std::fabs(amount - pages) > 0.01) return Outcome::NotDone;
  auto area = element.scrollable_ancestor(SCROLLABLE, SCROLL_SEARCH);
  if (!area) return std::unexpected(std::move(area.error()));
  if (!*area) return Outcome::NotDone;
  const auto action = page_action(direction);
  auto area_actions = (*area)->actions();
  if (!area_actions) return std::unexpected(std::move(area_actions.error()));
  if (!lists(*area_actions, action)) return Outcome::NotDone;
  auto own = element.actions();
  if (!own) return std::unexpected(std::move(own.error()));
  if (lists(*own, "AXScrollToVisible")) {
    if (auto r = checked(check); !r) return std::unexpected(std::move(r.error()));
    if (auto shown = element.perform("AXScrollToVisible"); !shown) return std::unexpected(std::move(shown.error()));
  }
  const auto count = static_cast<std::uint64_t>(pages);
  for (std::uint64_t page = 0; page < count; ++page) {
    if (auto r = checked(check); !r) return std::unexpected(std::move(r.error()));
    if (auto r = (*area)->perform(action); !r) {
      if (page == 0) return Outcome::NotDone;
      return std::unexpected(std::move(r.error()));
    }
  }
  return Outcome::Done;
}

Result<void> set_value(const Live& element, const nlohmann::json& value, const Check& check) {
  auto settable = element.settable(ax::VALUE);
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return fail(error::Code::Unsupported, "AXValue is not settable on this element: use click or type instead");
  auto current = element.value(ax::VALUE);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return fail(error::Code::Unsupported, "AXValue does not report a supported scalar type");
  auto written = converted(**current, value);
  if (!written) return std::unexpected(std::move(written.error()));
  if (auto r = checked(check); !r) return r;
  return element.set_value(ax::VALUE, *written);
}

}  // namespace macos::ax_actions
