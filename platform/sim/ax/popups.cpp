// Escape on open menus and the type-select of Gecko pop-up buttons.
#include "popups.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <chrono>
#include <optional>
#include <vector>

#include "state.h"

namespace platform::ax_tree {

namespace {

constexpr int KEY_HOME = 115;
constexpr int KEY_END = 119;
// A pause this long between typed characters starts a new search, as type-select does.
constexpr clock::Duration TYPED_RESET = std::chrono::seconds(1);

std::u32string lower_units(const icu::UnicodeString& text) {
  icu::UnicodeString lower(text);
  lower.toLower(icu::Locale::getRoot());
  std::u32string out;
  for (std::int32_t i = 0; i < lower.length();) {
    const UChar32 c = lower.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

bool enabled(const Element& e) {
  const auto* v = stored(e, "AXEnabled");
  return !v || ax::boolean_value(*v).value_or(true);
}

}  // namespace

std::u32string lower_code_points(std::string_view utf8) {
  return lower_units(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size()))));
}

bool gecko(const world::World& w, pid_t pid) {
  const auto* p = world::find_process(w, pid);
  if (!p || p->executable_path.empty()) return false;
  const auto slash = p->executable_path.rfind('/');
  if (slash == std::string::npos) return false;
  return w.files.contains(p->executable_path.substr(0, slash + 1) + "XUL");
}

bool escape_menus(world::World& w, pid_t pid) {
  auto* app = mutable_app(w, pid);
  if (!app) return false;
  std::vector<Token> open;
  for (const auto& [t, e] : app->elements)
    if (e.open_menu != 0) open.push_back(t);
  for (const Token t : open) {
    auto it = app->elements.find(t);
    if (it == app->elements.end() || it->second.open_menu == 0) continue;
    const Token menu = it->second.open_menu;
    it->second.open_menu = 0;
    remove_subtree(w, *app, menu);
  }
  return !open.empty();
}

bool type_select(world::World& w, pid_t pid, int key_code, std::u16string_view text) {
  const auto* seen = app_of(w, pid);
  if (!seen || !gecko(w, pid)) return false;
  const Token key = focused_window(w, *seen, pid);
  const Token focus = seen->focus;
  if (key == 0 || focus == 0 || !live_element(w, *seen, pid, focus) || top_window(*seen, focus) != key) return false;
  const auto& button = seen->elements.at(focus);
  if (!text_is(button, "AXRole", "AXPopUpButton") || button.menu == 0) return false;
  if (key_code != KEY_HOME && key_code != KEY_END && text.empty()) return false;

  auto* app = mutable_app(w, pid);
  auto& popup = app->elements.at(focus);
  const auto items = app->elements.at(popup.menu).children;
  std::vector<std::u32string> titles;
  std::vector<bool> usable;
  std::optional<std::size_t> pos;
  const auto value = text_of(popup, "AXValue");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = app->elements.at(items[i]);
    const auto title = text_of(item, "AXTitle");
    titles.push_back(lower_code_points(title));
    usable.push_back(enabled(item));
    if (!pos && title == value) pos = i;
  }
  std::optional<std::size_t> to;
  if (key_code == KEY_HOME || key_code == KEY_END) {
    popup.typed.clear();
    for (std::size_t n = 0; n < items.size(); ++n) {
      const std::size_t i = key_code == KEY_HOME ? n : items.size() - 1 - n;
      if (usable[i]) {
        to = i;
        break;
      }
    }
  } else {
    const auto now = clock::now();
    if (now - popup.typed_at > TYPED_RESET) popup.typed.clear();
    popup.typed_at = now;
    popup.typed += lower_units(icu::UnicodeString(text.data(), static_cast<std::int32_t>(text.size())));
    // The same character again moves on to the next option starting with it.
    const bool repeated = popup.typed.find_first_not_of(popup.typed.front()) == std::u32string::npos;
    const std::u32string prefix = repeated ? popup.typed.substr(0, 1) : popup.typed;
    // A new search (one character) starts after the selection; a longer one may stay on it.
    const std::size_t start = pos ? *pos + (repeated ? 1 : 0) : 0;
    for (std::size_t n = 0; n < items.size(); ++n) {
      const std::size_t i = (start + n) % items.size();
      if (usable[i] && titles[i].starts_with(prefix)) {
        to = i;
        break;
      }
    }
  }
  if (!to || to == pos) return true;
  if (popup.popup.typeahead_moves) {
    if (*popup.popup.typeahead_moves <= 0) return true;
    --*popup.popup.typeahead_moves;
  }
  popup.attributes["AXValue"] = ax::string(text_of(app->elements.at(items[*to]), "AXTitle"));
  if (pos) app->elements.at(items[*pos]).attributes["AXSelected"] = ax::boolean(false);
  app->elements.at(items[*to]).attributes["AXSelected"] = ax::boolean(true);
  return true;
}

}  // namespace platform::ax_tree
