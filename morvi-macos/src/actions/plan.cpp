#include "actions/plan.h"

#include <array>
#include <cmath>
#include <utility>

#include "actions/reader.h"
#include "actions/text.h"
#include "params/params.h"

namespace actions {
namespace {

using error::Code;

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string fold_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// The first code point below U+0020 or from U+007F to U+009F, tab and newline aside.
std::optional<unsigned> first_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n') return c;
    if (c == 0x7f) return c;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return next;
    }
  }
  return std::nullopt;
}

Button or_left(std::optional<Button> b) { return b.value_or(Button::Left); }

Result<Plan> plan_click(Action::Click a) {
  auto at = spot("click point", a.node, a.x, a.y);
  if (!at) return fail(std::move(at.error()));
  std::int64_t count = 1;
  if (a.count == ClickCount::Double) count = 2;
  if (a.count == ClickCount::Triple) count = 3;
  std::uint64_t modifiers = 0;
  if (a.modifiers) {
    for (Modifier m : *a.modifiers) modifiers |= flag(m);
  }
  return Plan{Plan::Click{*at, or_left(a.button), count, modifiers}};
}

Result<Plan> plan_drag(Action::Drag a) {
  std::vector<Point> via;
  if (a.via) {
    if (a.via->size() > MAX_VIA) {
      return fail(Code::BadTarget, fmt::format("drag via carries {} points; the limit is {}", a.via->size(), MAX_VIA));
    }
    for (const Point& p : *a.via) {
      auto checked = spot("drag via point", std::nullopt, p.x, p.y);
      if (!checked) return fail(std::move(checked.error()));
      via.push_back(p);
    }
  }
  auto from = spot("drag from", a.from.node, a.from.x, a.from.y);
  if (!from) return fail(std::move(from.error()));
  auto to = spot("drag to", a.to.node, a.to.x, a.to.y);
  if (!to) return fail(std::move(to.error()));
  auto ms = within("drag ms", a.ms, 1, 150);
  if (!ms) return fail(std::move(ms.error()));
  return Plan{Plan::Drag{*from, *to, std::move(via), or_left(a.button), *ms}};
}

Result<Plan> plan_scroll(Action::Scroll a) {
  const double amount = a.amount.value_or(3.0);
  if (!std::isfinite(amount) || amount <= 0 || amount > MAX_SCROLL) {
    return fail(Code::BadTarget,
                fmt::format("scroll amount must be a positive number up to 1000: {}", text::shortest(amount)));
  }
  auto at = spot("scroll point", a.node, a.x, a.y);
  if (!at) return fail(std::move(at.error()));
  return Plan{Plan::Scroll{*at, a.direction, amount}};
}

Result<Plan> plan_type(Action::Type a) {
  if (scalar_count(a.text) > MAX_TEXT) return fail(Code::BadTarget, "typed text must be at most 5000 characters");
  std::string folded = fold_crlf(a.text);
  if (auto c = first_control(folded)) {
    return fail(Code::Unsupported,
                fmt::format("character U+{:04X} is a control character; only newline and tab are typed", *c));
  }
  return Plan{Plan::Type{std::move(folded)}};
}

Result<Plan> plan_key(Action::Key a) {
  const std::uint32_t repeat = a.repeat.value_or(1);
  if (repeat < 1 || repeat > MAX_REPEAT) {
    return fail(Code::BadTarget, fmt::format("repeat must be an integer from 1 to 1000: {}", repeat));
  }
  auto keys = chord(a.keys);
  if (!keys) return fail(std::move(keys.error()));
  auto hold = within("hold", a.hold, 0, 30);
  if (!hold) return fail(std::move(hold.error()));
  auto every = within("every", a.every, 0, 40);
  if (!every) return fail(std::move(every.error()));
  return Plan{Plan::Key{std::move(*keys), *hold, repeat, *every}};
}

template <typename Step>
Result<Plan> plan_keys(const std::vector<std::string>& names) {
  auto keys = chord(names);
  if (!keys) return fail(std::move(keys.error()));
  return Plan{Step{std::move(*keys)}};
}

// What the agent calls the accessibility steps.
std::string_view agent_name(Plan::Kind kind) {
  switch (kind) {
    case Plan::Kind::SetValue: return "setValue";
    case Plan::Kind::SelectText: return "selectText";
    default: return "do";
  }
}

struct Describer {
  std::string& out;

  void f(double v) { out += text::with_point(v); }
  void spot(const Spot& s) {
    out += "Spot { x: ";
    f(s.x);
    out += ", y: ";
    f(s.y);
    out += ", node: ";
    if (s.node) {
      out += fmt::format("Some({})", *s.node);
    } else {
      out += "None";
    }
    out += " }";
  }
  void point(const Point& p) {
    out += "Point { x: ";
    f(p.x);
    out += ", y: ";
    f(p.y);
    out += " }";
  }
  void keys(const std::vector<Key>& ks) {
    out += "[";
    for (std::size_t i = 0; i < ks.size(); ++i) {
      if (i) out += ", ";
      out += fmt::format("Key {{ keycode: {}, modifier_flag: {} }}", ks[i].keycode, ks[i].modifier_flag);
    }
    out += "]";
  }
  void opt_string(const std::optional<std::string>& s) {
    if (s) {
      out += "Some(" + params::quoted(*s) + ")";
    } else {
      out += "None";
    }
  }

  void operator()(const Plan::Click& s) {
    out += "Click { at: ";
    spot(s.at);
    out += fmt::format(", button: {}, count: {}, modifiers: {} }}", debug_name(s.button), s.count, s.modifiers);
  }
  void operator()(const Plan::Move& s) {
    out += "Move { at: ";
    spot(s.at);
    out += " }";
  }
  void operator()(const Plan::MoveBy& s) {
    out += "MoveBy { dx: ";
    f(s.dx);
    out += ", dy: ";
    f(s.dy);
    out += " }";
  }
  void operator()(const Plan::MouseDown& s) { out += fmt::format("MouseDown {{ button: {} }}", debug_name(s.button)); }
  void operator()(const Plan::MouseUp& s) { out += fmt::format("MouseUp {{ button: {} }}", debug_name(s.button)); }
  void operator()(const Plan::Drag& s) {
    out += "Drag { from: ";
    spot(s.from);
    out += ", to: ";
    spot(s.to);
    out += ", via: [";
    for (std::size_t i = 0; i < s.via.size(); ++i) {
      if (i) out += ", ";
      point(s.via[i]);
    }
    out += fmt::format("], button: {}, ms: {} }}", debug_name(s.button), s.ms);
  }
  void operator()(const Plan::Scroll& s) {
    out += "Scroll { at: ";
    spot(s.at);
    out += fmt::format(", direction: {}, amount: ", debug_name(s.direction));
    f(s.amount);
    out += " }";
  }
  void operator()(const Plan::Type& s) { out += "Type { text: " + params::quoted(s.text) + " }"; }
  void operator()(const Plan::Paste& s) { out += "Paste { text: " + params::quoted(s.text) + " }"; }
  void operator()(const Plan::Key& s) {
    out += "Key { keys: ";
    keys(s.keys);
    out += fmt::format(", hold: {}, repeat: {}, every: {} }}", s.hold, s.repeat, s.every);
  }
  void operator()(const Plan::KeyDown& s) {
    out += "KeyDown { keys: ";
    keys(s.keys);
    out += " }";
  }
  void operator()(const Plan::KeyUp& s) {
    out += "KeyUp { keys: ";
    keys(s.keys);
    out += " }";
  }
  void operator()(const Plan::SetValue& s) {
    // Replace bytes that are not UTF-8 rather than throw: this line only feeds the trace.
    const std::string value = s.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += fmt::format("SetValue {{ node: {}, value: {}, submit: {} }}", s.node, value, s.submit);
  }
  void operator()(const Plan::SelectText& s) {
    out += fmt::format("SelectText {{ node: {}, text: {}, prefix: ", s.node, params::quoted(s.text));
    opt_string(s.prefix);
    out += ", suffix: ";
    opt_string(s.suffix);
    out += ", cursor: ";
    out += s.cursor ? fmt::format("Some({})", debug_name(*s.cursor)) : std::string("None");
    out += " }";
  }
  void operator()(const Plan::PerformAction& s) {
    out += fmt::format("PerformAction {{ node: {}, action: {} }}", s.node, params::quoted(s.action));
  }
  void operator()(const Plan::Wait& s) { out += fmt::format("Wait {{ ms: {} }}", s.ms); }
};

}  // namespace

std::string_view kind_name(Plan::Kind kind) {
  static constexpr std::array<std::string_view, 16> NAMES{
      "Click", "Move",    "MoveBy", "MouseDown", "MouseUp",  "Drag",       "Scroll",        "Type",
      "Paste", "Key",     "KeyDown", "KeyUp",    "SetValue", "SelectText", "PerformAction", "Wait",
  };
  return NAMES.at(static_cast<std::size_t>(kind));
}

std::string describe(const Plan& plan) {
  std::string out;
  std::visit(Describer{out}, plan.step);
  return out;
}

Result<Spot> spot(std::string_view label, std::optional<std::uint64_t> node, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return fail(Code::BadTarget,
                fmt::format("{} [{}, {}] is not two finite numbers", label, text::shortest(x), text::shortest(y)));
  }
  return Spot{x, y, node};
}

Result<std::uint64_t> within(std::string_view label, std::optional<std::uint64_t> value, std::uint64_t minimum,
                             std::uint64_t fallback) {
  if (!value) return fallback;
  if (*value < minimum || *value > MAX_MS) {
    return fail(Code::BadTarget,
                fmt::format("{} must be an integer from {} to {}: {}", label, minimum, MAX_MS, *value));
  }
  return *value;
}

Result<Plan> plan(Action action) {
  return std::visit(
      [](auto&& a) -> Result<Plan> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, Action::Click>) {
          return plan_click(std::move(a));
        } else if constexpr (std::is_same_v<A, Action::Move>) {
          auto at = spot("move point", a.node, a.x, a.y);
          if (!at) return fail(std::move(at.error()));
          return Plan{Plan::Move{*at}};
        } else if constexpr (std::is_same_v<A, Action::MoveBy>) {
          auto delta = spot("moveBy delta", std::nullopt, a.dx, a.dy);
          if (!delta) return fail(std::move(delta.error()));
          return Plan{Plan::MoveBy{a.dx, a.dy}};
        } else if constexpr (std::is_same_v<A, Action::MouseDown>) {
          return Plan{Plan::MouseDown{or_left(a.button)}};
        } else if constexpr (std::is_same_v<A, Action::MouseUp>) {
          return Plan{Plan::MouseUp{or_left(a.button)}};
        } else if constexpr (std::is_same_v<A, Action::Drag>) {
          return plan_drag(std::move(a));
        } else if constexpr (std::is_same_v<A, Action::Scroll>) {
          return plan_scroll(std::move(a));
        } else if constexpr (std::is_same_v<A, Action::Type>) {
          return plan_type(std::move(a));
        } else if constexpr (std::is_same_v<A, Action::Paste>) {
          if (scalar_count(a.text) > MAX_TEXT) {
            return fail(Code::BadTarget, "pasted text must be at most 5000 characters");
          }
          return Plan{Plan::Paste{std::move(a.text)}};
        } else if constexpr (std::is_same_v<A, Action::Key>) {
          return plan_key(std::move(a));
        } else if constexpr (std::is_same_v<A, Action::KeyDown>) {
          return plan_keys<Plan::KeyDown>(a.keys);
        } else if constexpr (std::is_same_v<A, Action::KeyUp>) {
          return plan_keys<Plan::KeyUp>(a.keys);
        } else if constexpr (std::is_same_v<A, Action::SetValue>) {
          if (!a.value.is_boolean() && !a.value.is_number() && !a.value.is_string()) {
            return fail(Code::BadTarget, "setValue value must be a string, number, or boolean");
          }
          return Plan{Plan::SetValue{a.node, std::move(a.value), a.submit}};
        } else if constexpr (std::is_same_v<A, Action::SelectText>) {
          if (a.text.empty()) return fail(Code::BadTarget, "selectText text is empty");
          return Plan{Plan::SelectText{a.node, std::move(a.text), std::move(a.prefix), std::move(a.suffix), a.cursor}};
        } else if constexpr (std::is_same_v<A, Action::PerformAction>) {
          if (a.action.empty()) return fail(Code::BadTarget, "accessibility action name is empty");
          return Plan{Plan::PerformAction{a.node, std::move(a.action)}};
        } else {
          static_assert(std::is_same_v<A, Action::Wait>);
          if (a.ms < 1 || a.ms > MAX_MS) {
            return fail(Code::BadTarget, fmt::format("wait ms must be an integer from 1 to {}: {}", MAX_MS, a.ms));
          }
          return Plan{Plan::Wait{a.ms}};
        }
      },
      std::move(action.body));
}

Result<std::vector<Plan>> validate(const std::vector<nlohmann::json>& actions) {
  const std::size_t n = actions.size();
  if (n < 1 || n > MAX_BATCH) {
    return fail(Code::BadParams, fmt::format("Batch carries {} actions; the bound is 1 to {}", n, MAX_BATCH));
  }
  std::vector<Plan> steps;
  steps.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto read = read_action(actions[i]);
    if (!read) {
      error::Error e(Code::BadParams, fmt::format("Action {}: {}", i, read.error().context));
      e.index = i;
      return fail(std::move(e));
    }
    auto step = plan(std::move(*read));
    if (!step) {
      error::Error e = std::move(step.error());
      e.context = fmt::format("Action {}: {}", i, e.context);
      e.index = i;
      return fail(std::move(e));
    }
    steps.push_back(std::move(*step));
  }
  // Accessibility steps go straight to the element while real input travels through the event
  // stream, so one placed after real input of the same batch could overtake it.
  bool real_input = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (steps[i].is_real_input()) {
      real_input = true;
    } else if (real_input && steps[i].is_accessibility()) {
      const std::string_view name = agent_name(steps[i].kind());
      error::Error e(Code::Unsupported,
                     fmt::format("Action {} ({}): `{}` follows real input in the same batch and cannot be ordered "
                                 "after it; await the batch up to here, then `{}` in the next",
                                 i, name, name, name));
      e.index = i;
      return fail(std::move(e));
    }
  }
  return steps;
}

}  // namespace actions
