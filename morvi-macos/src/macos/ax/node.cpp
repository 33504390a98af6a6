// Reading one accessibility element into one node: a batch of eight attributes for every element,
// at most one more batch for the value and the children, and two single messages for actions and
// settability, all bounded by the walk's deadline.
#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/ax/pass.h"
#include "macos/ax/rules.h"
#include "macos/ax/shared.h"
#include "macos/trace.h"

namespace macos::ax {

namespace pax = platform::ax;

namespace {

constexpr std::size_t LABEL_BYTES = 4096;
constexpr std::size_t VALUE_BYTES = 4096;
constexpr std::uint64_t LONG_TEXT = 4097;  // characters from which only the visible part is read

constexpr std::string_view SUBROLE = "AXSubrole";
constexpr std::string_view TITLE = "AXTitle";
constexpr std::string_view DESCRIPTION = "AXDescription";
constexpr std::string_view ENABLED = "AXEnabled";
constexpr std::string_view CHARACTERS = "AXNumberOfCharacters";
constexpr std::string_view VISIBLE_RANGE = "AXVisibleCharacterRange";
constexpr std::string_view SELECTED = "AXSelected";
constexpr std::string_view HEADER = "AXHeader";
constexpr std::array<std::string_view, 3> CHILD_NAMES{"AXChildren", "AXSheets", "AXVisibleChildren"};

std::string debug_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

// The extra batch's answers by name; a name not read has none.
struct Extra {
  // A few names at most: scanned in place of a map, as every node reads them.
  std::span<const std::string_view> names;
  std::vector<Answer> answers;  // one per name, when the batch was read
  const Answer* get(std::string_view name) const {
    for (std::size_t i = 0; i < names.size() && i < answers.size(); ++i)
      if (names[i] == name) return &answers[i];
    return nullptr;
  }
  // The three children answers in their order: the batch reads them together and last.
  std::span<const Answer> children() const {
    static const std::array<Answer, 3> none{Answer::null(), Answer::null(), Answer::null()};
    const Answer* first = get(CHILD_NAMES[0]);
    if (!first || answers.size() - static_cast<std::size_t>(first - answers.data()) < 3) return none;
    return {first, 3};
  }
};

}  // namespace

Result<Visit> Pass::read(const Element& element, std::optional<NodeId> parent, const Place& place, const Gate& gate,
                         Children& children) {
  // An element that vanished or failed under a parent is left out; a root's failure is the walk's.
  const auto node_error = [&](error::Error e) -> Result<Visit> {
    if (parent && e.os_status == pax::INVALID_UI_ELEMENT) return Visit::skip();
    if (parent && e.code == error::Code::AccessibilityFailed) {
      walk.tree.truncate(model::TruncationReason::AccessibilityError, e.context);
      return Visit::skip();
    }
    return std::unexpected(std::move(e));
  };
#define MORVI_TRY(var, expr)                                 \
  auto var = (expr);                                         \
  if (!var) return node_error(std::move(var.error()))

  MORVI_TRY(batch, walk.attributes(element, std::array<std::string_view, 8>{ROLE, SUBROLE, TITLE, DESCRIPTION,
                                                                              POSITION, SIZE, ENABLED, PARENT}));
  auto& [role_slot, subrole_slot, title_slot, description_slot, position_slot, size_slot, enabled_slot, parent_slot] =
      *batch;

  MORVI_TRY(raw_role, walk.text(std::move(role_slot), ROLE, ROLE_BYTES));
  MORVI_TRY(subrole, walk.text(std::move(subrole_slot), SUBROLE, ROLE_BYTES));
  MORVI_TRY(title, walk.text(std::move(title_slot), TITLE, LABEL_BYTES));
  std::optional<std::string> label = std::move(*title);
  if (!label || label->empty()) {
    MORVI_TRY(description, walk.text(std::move(description_slot), DESCRIPTION, LABEL_BYTES));
    label = std::move(*description);
    if (label && label->empty()) label.reset();
  }

  if (!position_slot) return node_error(std::move(position_slot.error()));
  if (!size_slot) return node_error(std::move(size_slot.error()));
  MORVI_TRY(node_bounds, ax::bounds(std::move(*position_slot), std::move(*size_slot), surface.x, surface.y));

  if (gate.mode == Mode::Clipped && *node_bounds) {
    const model::Bounds& b = **node_bounds;
    const bool near_screen =
        near.x < b.x + b.width && b.x < near.x + near.width && near.y < b.y + b.height && b.y < near.y + near.height;
    if (!near_screen || (place.clip && b.pinned(*place.clip))) {
      walk.tree.offscreen = true;
      return Visit::skip();
    }
  }

  MORVI_TRY(id, node_id(gate.identity));

  const bool readable = may_read_value(raw_role->has_value() ? std::optional<std::string_view>(**raw_role) : std::nullopt,
                                       subrole->has_value() ? std::optional<std::string_view>(**subrole) : std::nullopt);
  const auto is = [&](std::string_view r) { return *raw_role && **raw_role == r; };
  const bool text_area = is("AXTextArea") && readable;
  const bool menu_bar_item = is("AXMenuBarItem");
  const bool column = is("AXColumn");
  const bool table_like = gate.mode == Mode::Visible && (is("AXOutline") || is("AXTable"));

  // Five names at most: two for a text area's value, three for the children.
  std::array<std::string_view, 5> name_list;
  std::size_t named = 0;
  const auto name = [&](std::string_view n) { name_list[named++] = n; };
  if (text_area) {
    name(CHARACTERS);
    name(VISIBLE_RANGE);
  } else if (readable) {
    name(VALUE);
  }
  if (menu_bar_item) {
    name(SELECTED);
  } else if (!gate.no_expansion && !gate.limited_listing) {
    if (table_like && !column) {
      name(VISIBLE_ROWS);
      name(HEADER);
    } else if (!column) {
      for (const auto n : CHILD_NAMES) name(n);
    }
  }
  const std::span<const std::string_view> names(name_list.data(), named);
  Extra extra;
  std::optional<error::Error> extra_failed;
  if (!names.empty()) {
    auto answers = walk.fields(element, names);
    if (!answers) {
      if (answers.error().code != error::Code::AccessibilityFailed) return node_error(std::move(answers.error()));
      extra_failed = std::move(answers.error());
    } else {
      extra.names = names;
      extra.answers = std::move(*answers);
    }
  }

  // The value.
  std::optional<std::string> value;
  bool value_read = false;
  if (text_area) {
    std::optional<std::int64_t> count;
    if (const Answer* a = extra.get(CHARACTERS)) {
      MORVI_TRY(got, slot(*a, CHARACTERS));
      if (*got)
        if (const auto n = pax::number_i64(**got); n && n->exact && n->value >= 0) count = n->value;
    }
    std::optional<pax::Range> range;
    if (const Answer* a = extra.get(VISIBLE_RANGE)) {
      MORVI_TRY(got, slot(*a, VISIBLE_RANGE));
      if (*got)
        if (const auto r = pax::value_range(**got); r && r->location >= 0 && r->length >= 0) range = r;
    }
    if (count && static_cast<std::uint64_t>(*count) >= LONG_TEXT) {
      MORVI_TRY(text, walk.visible_text(element, static_cast<std::uint64_t>(*count), range));
      value = std::move(*text);
    } else if (!extra_failed) {
      MORVI_TRY(single, walk.attributes(element, std::array<std::string_view, 1>{VALUE}));
      MORVI_TRY(text, walk.text(std::move((*single)[0]), VALUE, VALUE_BYTES));
      value = std::move(*text);
    }
    value_read = true;
  } else if (readable) {
    if (const Answer* a = extra.get(VALUE)) {
      MORVI_TRY(text, walk.text(slot(*a, VALUE), VALUE, VALUE_BYTES));
      value = std::move(*text);
    }
    value_read = true;
  }

  // The children.
  bool selected = false;
  if (menu_bar_item)
    if (const Answer* a = extra.get(SELECTED))
      if (const auto* v = std::get_if<Answer::Value>(&a->kind)) selected = pax::boolean_value(v->object) == true;
  const auto three_names = [&]() -> Result<Listing> {
    auto answers = walk.fields(element, CHILD_NAMES);
    if (!answers) return std::unexpected(std::move(answers.error()));
    return Walk::listing_of(*answers, false);
  };
  Result<Listing> listing = Listing{};
  // A menu bar item opens only when it says it is selected, also when that read failed.
  if (menu_bar_item && !selected) children.expand = false;
  if (extra_failed) {
    listing = std::unexpected(std::move(*extra_failed));
  } else if (gate.no_expansion || column) {
    // nothing below
  } else if (menu_bar_item) {
    if (selected) listing = gate.limited_listing ? walk.bounded_listing(element) : three_names();
  } else if (gate.limited_listing) {
    listing = walk.bounded_listing(element);
  } else if (table_like) {
    const Answer* rows = extra.get(VISIBLE_ROWS);
    if (rows && std::holds_alternative<Answer::Value>(rows->kind)) {
      std::optional<Element> header;
      if (const Answer* h = extra.get(HEADER))
        if (auto got = slot(*h, HEADER); got && *got)
          if (auto checked = Element::checked(std::move(**got))) header = std::move(*checked);
      listing = walk.rows(element, *rows, header);
    } else {
      listing = three_names();
    }
  } else {
    listing = Walk::listing_of(extra.children(), gate.mode == Mode::Visible);
  }
  if (listing) children.listing = std::move(*listing);
  else children.error = std::move(listing.error());

  const bool focus = focused && *focused == element;
  if (macos::trace::enabled() &&
      (focus || is("AXTextArea") || is("AXComboBox") || is("AXSearchField") || is("AXTextField")))
    macos::trace::line("walk: node {} {}/{} focused {} value read {}", *id, debug_text(*raw_role),
                       debug_text(*subrole), focus, value_read);

  model::Node node;
  node.id = *id;
  node.parent_id = parent;
  node.raw_role = std::move(*raw_role);
  node.role = std::string(normalized_role(node.raw_role ? std::optional<std::string_view>(*node.raw_role) : std::nullopt));
  node.label = std::move(label);
  node.value = std::move(value);
  node.point_bounds = *node_bounds;
  if (focus) node.focused = true;

  if (auto r = walk.before_message(element); !r) return node_error(std::move(r.error()));
  MORVI_TRY(actions, Live::of(element).actions());
  if (auto r = walk.remaining(); !r) return node_error(std::move(r.error()));
  node.actions = std::move(*actions);

  if (may_set_value(node.raw_role ? std::optional<std::string_view>(*node.raw_role) : std::nullopt)) {
    if (auto r = walk.before_message(element); !r) return node_error(std::move(r.error()));
    MORVI_TRY(settable, Live::of(element).settable(VALUE));
    if (*settable) node.settable = {std::string(VALUE)};
    if (auto r = walk.remaining(); !r) return node_error(std::move(r.error()));
  }

  if (!enabled_slot) return node_error(std::move(enabled_slot.error()));
  if (*enabled_slot) node.enabled = pax::boolean_value(**enabled_slot);
  std::optional<Element> parent_element;
  if (parent_slot && *parent_slot)
    if (auto checked = Element::checked(std::move(**parent_slot))) parent_element = std::move(*checked);

  if (!parent) {
    for (const auto& root : roots)
      if (root.element == element) {
        if (root.role) node.role = *root.role;
        break;
      }
  }
#undef MORVI_TRY

  // Counted without writing: the reply writes the text once, later.
  const std::size_t json_size = model::compact_size(node);
  if (json_bytes + json_size + 1 > JSON_LIMIT) {
    walk.tree.truncate(model::TruncationReason::ResponseLimit, "AX tree exceeded 768 KiB of JSON");
    return Visit::stop();
  }
  json_bytes += json_size + 1;

  Place inner{place.clip, place.depth + 1, place.root};
  if (node.raw_role == "AXWebArea" && node.point_bounds) inner.clip = node.point_bounds;
  add(std::move(node), element, std::move(inner));

  if (parent && parent_element) {
    if (auto r = walk.bridge(*parent_element, *parent); !r) {
      if (r.error().code != error::Code::AccessibilityFailed) return std::unexpected(std::move(r.error()));
      macos::trace::line("walk: no bridge for node {}: {}", *id, r.error().context);
    }
  }
  return Visit::node(*id);
}

}  // namespace macos::ax
