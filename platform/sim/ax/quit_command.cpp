#include "quit_command.h"

#include <algorithm>
#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dispatch.h"
#include "scene_tree.h"
#include "state.h"

namespace platform::ax_tree {
namespace {

// Tells a scheduled exit apart from one of an earlier press, or of a world installed since.
std::atomic<std::uint64_t> next_ticket{1};

void exit_soon(world::Process& p) {
  if (p.quitting != 0) return;  // already on its way out
  const std::uint64_t ticket = next_ticket.fetch_add(1);
  p.quitting = ticket;
  dispatch::after(QUIT_DELAY, [pid = p.pid, ticket] {
    world::change([&](world::World& w) {
      auto* p = world::find_process(w, pid);
      if (p && !p->terminated && p->quitting == ticket) world::terminate(w, pid);
    });
  });
}

// The sheet asking whether to save, ordered in directly in front of the window it belongs to.
void show_save_sheet(world::World& w, App& app, pid_t pid) {
  const Token window = main_window(w, app, pid);
  if (window == 0) return;
  for (auto c : app.elements.at(window).children)
    if (text_is(app.elements.at(c), "AXRole", "AXSheet")) return;  // one is up already
  const auto* parent = world::find_window(w, app.elements.at(window).window);
  if (!parent) return;
  const Rect pb = parent->bounds;
  const double width = std::min(pb.width, 420.0);
  world::Window sheet;
  sheet.owner = pid;
  sheet.layer = parent->layer;
  sheet.bounds = Rect{pb.x + (pb.width - width) / 2, pb.y + 28, width, 150};
  const WindowNumber parent_number = parent->number;
  const std::string title = window_title(w, app.elements.at(window)).value_or("Untitled");
  const WindowNumber number = world::add_window(w, sheet);
  auto it = std::find_if(w.windows.begin(), w.windows.end(), [&](const world::Window& x) { return x.number == number; });
  auto moved = *it;
  w.windows.erase(it);
  auto at = std::find_if(w.windows.begin(), w.windows.end(), [&](const world::Window& x) { return x.number == parent_number; });
  w.windows.insert(at, std::move(moved));

  const Rect b = sheet.bounds;
  auto frame = [&](double x, double y, double wd, double h) { return nlohmann::json::array({b.x + x, b.y + y, wd, h}); };
  const nlohmann::json element = {
      {"role", "AXSheet"},
      {"window", number},
      {"children",
       {{{"role", "AXStaticText"},
         {"value", "Do you want to save the changes made to the document \u201c" + title + "\u201d?"},
         {"frame", frame(20, 20, width - 40, 40)}},
        {{"role", "AXButton"}, {"title", "Don\u2019t Save"}, {"actions", {"AXPress"}}, {"frame", frame(20, 110, 100, 24)}},
        {{"role", "AXButton"}, {"title", "Cancel"}, {"actions", {"AXPress"}}, {"frame", frame(width - 200, 110, 80, 24)}},
        {{"role", "AXButton"}, {"title", "Save"}, {"actions", {"AXPress"}}, {"frame", frame(width - 100, 110, 80, 24)}}}}};
  (void)add_element(w, pid, window, element);
}

}  // namespace

bool is_quit_command(const Element& item) {
  const auto key = text_of(item, "AXMenuItemCmdChar");
  if (key != "q" && key != "Q") return false;
  const auto* modifiers = stored(item, "AXMenuItemCmdModifiers");
  const auto n = modifiers ? ax::number_i64(*modifiers) : std::nullopt;
  return n && n->exact && n->value == 0;
}

void quit_pressed(world::World& w, App& app, pid_t pid) {
  auto* p = world::find_process(w, pid);
  if (!p || p->terminated) return;
  switch (p->on_quit) {
    case world::OnQuit::Exit: exit_soon(*p); break;
    case world::OnQuit::Sheet: show_save_sheet(w, app, pid); break;
    case world::OnQuit::Ignore: break;
  }
}

}  // namespace platform::ax_tree
