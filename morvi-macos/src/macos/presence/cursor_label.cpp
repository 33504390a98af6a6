// The label pill's content: parts of the label text, laid out in one of the pill's slots.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "macos/presence/cursor_look.h"

namespace macos::cursor {
namespace {

constexpr double CONTENT_LIMIT = 284;
constexpr double PILL_LIMIT = 300;

// The scalar values of a UTF-8 string as (start, length) byte ranges; ill-formed bytes count one each.
std::vector<std::pair<std::size_t, std::size_t>> scalar_ranges(const std::string& s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, n, c);
    (void)c;
    out.emplace_back(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return out;
}

UChar32 first_scalar(const std::string& s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(bytes, i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool modifier_symbol(UChar32 c) { return c == 0x2303 || c == 0x2325 || c == 0x21E7 || c == 0x2318; }

double pixel(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

std::string cut_label(const std::string& text) {
  const auto ranges = scalar_ranges(text);
  if (ranges.size() <= 80) return text;
  return text.substr(0, ranges[79].first) + "\u2026";
}

std::vector<Part> label_parts(const std::optional<std::string>& label) {
  using K = Part::Kind;
  if (!label) return {{K::Bright, "Thinking"}, {K::Spinner, {}}};
  const auto space = label->find(' ');
  if (space == std::string::npos) return {{K::Bright, *label}};
  std::string first = label->substr(0, space);
  std::string rest = label->substr(space + 1);
  if (first == "Pressing" && !rest.empty() && !u_hasBinaryProperty(first_scalar(rest), UCHAR_LOWERCASE)) {
    std::vector<Part> parts{{K::Dim, first}};
    std::size_t stripped = 0;
    const auto ranges = scalar_ranges(rest);
    std::size_t count = 0;
    for (auto [at, len] : ranges) {
      if (!modifier_symbol(first_scalar(rest.substr(at, len)))) break;
      stripped = at + len;
      ++count;
    }
    if (stripped == 0 || ranges.size() - count < 2) {
      parts.push_back({K::Cap, rest});
    } else {
      parts.push_back({K::Cap, rest.substr(0, stripped)});
      parts.push_back({K::Cap, rest.substr(stripped)});
    }
    return parts;
  }
  return {{K::Dim, std::move(first)}, {K::Bright, std::move(rest)}};
}

Slot Slot::make(double scale) {
  Slot s;
  s.container = ly::Layer::make(ly::Kind::Plain);
  s.container->set("contentsScale", scale);
  s.container->set("anchorPoint", ly::Vec2{0, 0});
  s.container->set("opacity", 0.0);
  return s;
}

void Slot::clear() {
  container->remove_sublayers();
  spinner.reset();
  parts.clear();
}

void build_label(Slot& slot, const std::optional<std::string>& label, const Palette& palette, double scale) {
  double x = 0;
  bool first = true;
  for (const auto& part : label_parts(label)) {
    const double start = first ? x : x + 4;
    first = false;
    if (part.kind == Part::Kind::Spinner) {
      x = start;
      auto spinner = ly::Layer::make(ly::Kind::Plain);
      spinner->set("contentsScale", scale);
      spinner->set_frame({x, 3, 14, 14});
      // The ring clockwise from the top-left corner, then the centre; top-down coordinates.
      static constexpr std::array<std::pair<double, double>, 9> DOTS{
          {{3, 3}, {7, 3}, {11, 3}, {11, 7}, {11, 11}, {7, 11}, {3, 11}, {3, 7}, {7, 7}}};
      for (auto [px, py] : DOTS) {
        auto dot = ly::Layer::make(ly::Kind::Plain);
        dot->set("contentsScale", scale);
        dot->set_frame({px - 1, 14 - py - 1, 2, 2});
        dot->set("cornerRadius", 1.0);
        dot->set("backgroundColor", color(palette.text, 1));
        spinner->add_sublayer(dot);
        slot.parts.push_back(std::move(dot));
      }
      slot.container->add_sublayer(spinner);
      slot.spinner = std::move(spinner);
      x += 12;
      continue;
    }
    if (start >= CONTENT_LIMIT) continue;  // left out; x stays
    x = start;
    if (part.kind == Part::Kind::Cap) {
      x += 1;
      auto [text, baseline] = text_layer(part.text, true, 10, palette.text, 1, scale);
      const double tw = std::get<ly::Box>(*text->get("bounds")).width;
      const double width = std::max(tw + 8, 14.0);
      auto cap = ly::Layer::make(ly::Kind::Plain);
      cap->set("contentsScale", scale);
      cap->set("anchorPoint", ly::Vec2{0, 0});
      cap->set("backgroundColor", color(palette.text, 0.17));
      cap->set("borderWidth", 0.5);
      cap->set("borderColor", color(palette.text, 0.24));
      cap->set("cornerRadius", 3.0);
      cap->set("masksToBounds", true);
      cap->set("bounds", ly::Box{0, 0, width, 14});
      cap->set("position", ly::Vec2{x, pixel(3, scale)});
      text->set("position", ly::Vec2{pixel((width - tw) / 2, scale), pixel(7 - baseline, scale)});
      cap->add_sublayer(std::move(text));
      slot.container->add_sublayer(std::move(cap));
      x += width;
      continue;
    }
    const bool dim = part.kind == Part::Kind::Dim;
    auto [text, baseline] = text_layer(part.text, false, 12, palette.text, dim ? palette.dim_text_alpha : 1, scale);
    auto bounds = std::get<ly::Box>(*text->get("bounds"));
    bounds.width = std::min(bounds.width, CONTENT_LIMIT - x);
    text->set("bounds", bounds);
    text->set("position", ly::Vec2{x, pixel(10 - baseline, scale)});
    slot.container->add_sublayer(std::move(text));
    x += bounds.width;
  }
  slot.width = std::min(std::ceil(2 * x) / 2 + 16, PILL_LIMIT);
}

}  // namespace macos::cursor
