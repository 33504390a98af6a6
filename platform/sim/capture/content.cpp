// Shareable content and content filters, read from the simulated world.
#include <algorithm>
#include <cmath>

#include "platform/faults.h"
#include "platform/process.h"
#include "state.h"

namespace platform::capture {
namespace {

bool is_desktop_element(const world::Window& win) { return win.layer <= world::level::DESKTOP_ICON; }

std::shared_ptr<const ShareableContent> content_of(const world::World& w, bool exclude_desktop, bool on_screen_only,
                                                   bool hide_own, const std::vector<WindowNumber>& absent) {
  auto out = std::make_shared<ShareableContent>();
  const pid_t self = process::self();
  bool own_window = false;
  for (auto& win : w.windows) {
    if (win.owner == self) own_window = true;
    const bool on_screen = world::effectively_on_screen(w, win);
    if (exclude_desktop && is_desktop_element(win)) continue;
    if (on_screen_only && !on_screen) continue;
    if (std::find(absent.begin(), absent.end(), win.number) != absent.end()) continue;
    Window sw;
    sw.window_id = win.number;
    // System windows (of a process that is no application) have no owning application.
    const auto* p = world::find_process(w, win.owner);
    if (win.owner == self || (p && p->app)) sw.owning_pid = win.owner;
    sw.on_screen = on_screen;
    sw.layer = win.layer;
    sw.frame = win.bounds;
    sw.title = win.title;
    out->windows.push_back(std::move(sw));
  }
  for (auto& d : w.displays) {
    if (!d.online) continue;
    out->displays.push_back(Display{d.id, std::llround(d.bounds.width), std::llround(d.bounds.height), d.bounds});
  }
  for (auto& p : w.processes) {
    if (!p.app || p.terminated) continue;
    out->applications.push_back(Application{p.pid, p.bundle_id, p.name});
  }
  if (own_window && !hide_own) out->applications.push_back(Application{self, "", "morvi-macos"});
  return out;
}

// The scale of the display under a point, else the main display's.
float scale_at(const world::World& w, double x, double y) {
  for (auto& d : w.displays) {
    const auto& b = d.bounds;
    if (d.online && x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height) return static_cast<float>(d.scale);
  }
  if (auto* m = world::main_display(w)) return static_cast<float>(m->scale);
  return 1;
}

void finish(ContentFilter& f, float scale) {
  const auto k = knobs();
  f.responds_to_include_menu_bar = k.filters_respond_to_include_menu_bar;
  f.point_pixel_scale = k.scale.value_or(scale);
}

std::shared_ptr<ContentFilter> display_filter(const Display& display) {
  auto f = std::make_shared<ContentFilter>();
  f->display = display;
  f->content_rect = Rect{0, 0, display.frame.width, display.frame.height};
  const float scale = world::read([&](const world::World& w) {
    for (auto& d : w.displays)
      if (d.id == display.display_id) return static_cast<float>(d.scale);
    return 1.0f;
  });
  finish(*f, scale);
  return f;
}

}  // namespace

void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only, ContentHandler handler) {
  detail::on_platform_thread([exclude_desktop_windows, on_screen_windows_only, handler = std::move(handler)]() mutable {
    if (auto status = faults::check("capture_content")) return handler(nullptr, detail::fault_error(*status));
    const auto k = knobs();
    if (k.content == Answer::Released) return;  // the handler goes uncalled
    if (k.content == Answer::Empty) return handler(nullptr, std::nullopt);
    auto content = world::read([&](const world::World& w) {
      return content_of(w, exclude_desktop_windows, on_screen_windows_only, k.hide_own_application, k.absent_windows);
    });
    handler(std::move(content), std::nullopt);
  });
}

std::shared_ptr<ContentFilter> filter_desktop_independent_window(const Window& window) {
  auto f = std::make_shared<ContentFilter>();
  f->kind = ContentFilter::Kind::Window;
  f->window = window;
  f->content_rect = knobs().empty_content_rects ? Rect{} : Rect{0, 0, window.frame.width, window.frame.height};
  const float scale = world::read([&](const world::World& w) {
    return scale_at(w, window.frame.x + window.frame.width / 2, window.frame.y + window.frame.height / 2);
  });
  finish(*f, scale);
  return f;
}

std::shared_ptr<ContentFilter> filter_display_excluding_windows(const Display& display, std::vector<Window> excluded) {
  auto f = display_filter(display);
  f->kind = ContentFilter::Kind::DisplayExcludingWindows;
  f->excluded_windows = std::move(excluded);
  return f;
}

std::shared_ptr<ContentFilter> filter_display_excluding_applications(const Display& display,
                                                                     std::vector<Application> excluded,
                                                                     std::vector<Window> excepting) {
  auto f = display_filter(display);
  f->kind = ContentFilter::Kind::DisplayExcludingApplications;
  f->excluded_applications = std::move(excluded);
  f->excepted_windows = std::move(excepting);
  return f;
}

}  // namespace platform::capture
