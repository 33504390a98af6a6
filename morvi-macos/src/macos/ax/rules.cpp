#include "macos/ax/rules.h"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace macos::ax {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 31> ROLES{{
    {"AXRow", "row"},
    {"AXLink", "link"},
    {"AXMenu", "menu"},
    {"AXCell", "cell"},
    {"AXList", "list"},
    {"AXImage", "image"},
    {"AXGroup", "group"},
    {"AXTable", "table"},
    {"AXWindow", "window"},
    {"AXButton", "button"},
    {"AXSlider", "slider"},
    {"AXColumn", "column"},
    {"AXMenuBar", "menu_bar"},
    {"AXToolbar", "toolbar"},
    {"AXOutline", "outline"},
    {"AXWebArea", "web_area"},
    {"AXCheckBox", "checkbox"},
    {"AXTextArea", "text_area"},
    {"AXMenuItem", "menu_item"},
    {"AXComboBox", "combo_box"},
    {"AXTabGroup", "tab_group"},
    {"AXTextField", "text_field"},
    {"AXScrollBar", "scroll_bar"},
    {"AXStaticText", "text"},
    {"AXScrollArea", "scroll_area"},
    {"AXSplitGroup", "group"},
    {"AXRadioButton", "radio_button"},
    {"AXSearchField", "search_field"},
    {"AXPopUpButton", "popup_button"},
    {"AXSecureTextField", "text_field"},
    {"AXProgressIndicator", "progress_indicator"},
}};

constexpr std::array<std::string_view, 22> VALUE_SETTABLE{
    "AXList",      "AXTable",     "AXSlider",    "AXSwitch",      "AXToggle",      "AXStepper",
    "AXOutline",   "AXWebArea",   "AXTextArea",  "AXComboBox",    "AXCheckBox",    "AXTabGroup",
    "AXSplitter",  "AXTextField", "AXScrollBar", "AXDateField",   "AXTimeField",   "AXColorWell",
    "AXSearchField", "AXRadioButton", "AXPopUpButton", "AXIncrementor",
};

constexpr std::string_view SECURE = "AXSecureTextField";

bool contains_lowered(const std::optional<std::string>& field, std::string_view lowered_query) {
  if (!field) return false;
  return lower_case(*field).find(lowered_query) != std::string::npos;
}

}  // namespace

std::string_view normalized_role(std::optional<std::string_view> role) {
  if (role) {
    for (const auto& [raw, short_role] : ROLES) {
      if (raw == *role) return short_role;
    }
  }
  return "unknown";
}

bool may_read_value(std::optional<std::string_view> role, std::optional<std::string_view> subrole) {
  if (!role || *role == SECURE) return false;
  return !(subrole && *subrole == SECURE);
}

bool may_set_value(std::optional<std::string_view> role) {
  return role && std::ranges::find(VALUE_SETTABLE, *role) != VALUE_SETTABLE.end();
}

std::string lower_case(std::string_view text) {
  // The root locale gives the language-neutral full mapping (final sigma, "İ" → "i̇").
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

bool matches_text(const model::Node& node, std::string_view lowered_query) {
  return contains_lowered(node.label, lowered_query) || contains_lowered(node.value, lowered_query);
}

bool surely_listed(const model::Node& node) {
  if (!node.raw_role) return true;
  const std::string_view role = *node.raw_role;
  if (role != "AXCell" && role != "AXScrollArea" && role != "AXGroup") return true;
  const bool labelled = node.label && !node.label->empty();
  const bool valued = node.value && !node.value->empty();
  return labelled || valued || node.focused.value_or(false);
}

}  // namespace macos::ax
