// All agent cursors: routing of the channel's messages, restyling, the frame step and removal.
#include <fmt/format.h>

#include <cstdio>

#include "macos/presence/cursor_overlay.h"
#include "platform/run_loop.h"
#include "macos/trace.h"
#include "platform/screens.h"

namespace macos::cursor {
namespace {

constexpr std::uint32_t APPEARANCE_EVERY = 120;

bool is_point(const Message& m) { return std::holds_alternative<Point>(m.command); }

// Everything but a point flushes the points waiting for the same agent (every agent's, for an
// unnamed End or Style), so no command overtakes an earlier point of its agent.
bool flushes(const Message& command, const Message& point) {
  const bool everyone = !command.name && (std::holds_alternative<End>(command.command) ||
                                          std::holds_alternative<Style>(command.command));
  return everyone || command.name == point.name;
}

}  // namespace

void Overlays::drain(std::vector<Message> messages) {
  std::vector<Message> points;
  for (auto& m : messages) {
    if (is_point(m)) {
      std::erase_if(points, [&](const Message& p) { return p.name == m.name; });
      points.push_back(std::move(m));
      continue;
    }
    std::vector<Message> keep;
    for (auto& p : points) {
      if (flushes(m, p)) {
        apply(std::move(p));
      } else {
        keep.push_back(std::move(p));
      }
    }
    points = std::move(keep);
    apply(std::move(m));
  }
  for (auto& p : points) apply(std::move(p));
}

void Overlays::apply(Message message) {
  if (!message.name && std::holds_alternative<End>(message.command)) {
    for (auto& o : overlays) o->apply(message.command);
    return;
  }
  if (auto* style = std::get_if<Style>(&message.command)) {
    if (style->accent == accent) return;
    accent = style->accent;
    restyle();
    return;
  }
  const std::string name = message.name.value_or(std::string());
  for (auto& o : overlays) {
    if (o->name == name) {
      o->apply(message.command);
      return;
    }
  }
  if (!std::holds_alternative<Track>(message.command) || !platform::is_main_thread()) return;
  overlays.push_back(Overlay::create(name, palette));
  overlays.back()->apply(message.command);
}

void Overlays::restyle() {
  palette = palette_for(appearance == Appearance::Dark, accent);
  ly::Transaction repaint(true);
  for (auto& o : overlays) {
    o->paint(palette);
    if (o->palette.text != palette.text || o->palette.dim_text_alpha != palette.dim_text_alpha) o->displayed.reset();
    o->palette = palette;
  }
}

void Overlays::check_appearance() {
  ++tick;
  const bool any_shown = std::any_of(overlays.begin(), overlays.end(), [](const auto& o) { return o->shown; });
  if (!any_shown || (tick % APPEARANCE_EVERY != 0 && appearance != Appearance::Unknown)) return;
  reduce_motion = platform::screens::reduce_motion();
  const bool dark =
      platform::is_main_thread() && platform::screens::effective_appearance() == platform::screens::Appearance::Dark;
  const auto now = dark ? Appearance::Dark : Appearance::Light;
  if (appearance == now) return;
  appearance = now;
  restyle();
}

void Overlays::step() {
  std::vector<std::uint32_t> windows;
  windows.reserve(overlays.size());
  for (auto& o : overlays) windows.push_back(o->window->number());
  for (auto& o : overlays) {
    o->reduce_motion = reduce_motion;
    o->step(tick, windows);
  }
  std::erase_if(overlays, [](std::unique_ptr<Overlay>& o) {
    if (!o->ended || o->shown) return false;
    o->window->order_out();
    o->window->close();
    std::fputs(fmt::format("debug: cursor[{}]: removed\n", trace::escaped(o->name)).c_str(), stderr);
    return true;
  });
}

void tick(Overlays& overlays) {
  overlays.drain(drain());
  overlays.check_appearance();
  overlays.step();
}

}  // namespace macos::cursor
