// The process's own windows: records of their settings, their place in the window server's stack.
#include "platform/own_windows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/process.h"
#include "platform/world.h"

namespace platform::own_windows {
namespace {

class OwnWindow;

struct Registry {
  std::mutex mutex;
  std::map<WindowNumber, std::weak_ptr<OwnWindow>> windows;
  ActivationPolicy policy = ActivationPolicy::Regular;
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: windows may close during exit
  return *r;
}

// A number that neither the world nor a live window of this process holds: a world installed after
// the process made its windows (tests install one per case) knows nothing of them.
WindowNumber fresh_number(world::World& w) {
  std::lock_guard lock(registry().mutex);
  for (;;) {
    const WindowNumber n = world::next_window_number(w);
    const auto it = registry().windows.find(n);
    if (it == registry().windows.end() || it->second.expired()) return n;
  }
}

double primary_height_in(const world::World& w) {
  const auto* d = world::main_display(w);
  return d ? d->bounds.height : 0;
}

// Window coordinates (bottom-left) to global top-left points, and back: the same flip.
Rect flip(const Rect& r, double height) { return {r.x, height - r.y - r.height, r.width, r.height}; }

// Area of `r` left after taking away every rectangle in `covers`.
bool any_uncovered(const Rect& r, const std::vector<Rect>& covers) {
  std::vector<Rect> left{r};
  for (const auto& c : covers) {
    std::vector<Rect> next;
    for (const auto& p : left) {
      if (!p.overlaps(c)) {
        next.push_back(p);
        continue;
      }
      const double x0 = std::max(p.x, c.x), x1 = std::min(p.x + p.width, c.x + c.width);
      const double y0 = std::max(p.y, c.y), y1 = std::min(p.y + p.height, c.y + c.height);
      if (y0 > p.y) next.push_back({p.x, p.y, p.width, y0 - p.y});
      if (y1 < p.y + p.height) next.push_back({p.x, y1, p.width, p.y + p.height - y1});
      if (x0 > p.x) next.push_back({p.x, y0, x0 - p.x, y1 - y0});
      if (x1 < p.x + p.width) next.push_back({x1, y0, p.x + p.width - x1, y1 - y0});
    }
    left = std::move(next);
    if (left.empty()) return false;
  }
  return !left.empty();
}

// This process's windows that are not opaque hide nothing beneath them.
bool see_through(const world::Window& win);

class OwnWindow final : public Window {
 public:
  OwnWindow(const Rect& content_rect, std::uint64_t style_mask, int backing, bool defer) {
    record_.content_rect = content_rect;
    record_.style_mask = style_mask;
    record_.backing = backing;
    record_.defer = defer;
    number_ = world::change([&](world::World& w) {
      frame_ = flip(content_rect, primary_height_in(w));
      number_ = fresh_number(w);
      return world::add_window(w, entry(w));
    });
  }

  WindowNumber number() const override { return number_.load(); }
  Record record() const override {
    std::lock_guard lock(mutex_);
    return record_;
  }

  void set_released_when_closed(bool v) override { edit([&](Record& r) { r.released_when_closed = v; }); }
  void set_opaque(bool v) override { edit([&](Record& r) { r.opaque = v; }); }
  void set_background_clear() override { edit([&](Record& r) { r.clear_background = true; }); }
  void set_has_shadow(bool v) override { edit([&](Record& r) { r.has_shadow = v; }); }
  void set_ignores_mouse_events(bool v) override { edit([&](Record& r) { r.ignores_mouse = v; }); }
  void set_hides_on_deactivate(bool v) override { edit([&](Record& r) { r.hides_on_deactivate = v; }); }
  void set_sharing_type(int v) override {
    edit([&](Record& r) { r.sharing_type = v; });
    in_world([&](world::Window& win) { win.sharing = static_cast<Sharing>(v); });
  }
  void set_collection_behavior(std::uint64_t v) override { edit([&](Record& r) { r.collection_behavior = v; }); }
  void set_wants_layer(bool v) override { edit([&](Record& r) { r.wants_layer = v; }); }
  void set_content_view_frame(const Rect& frame) override { edit([&](Record& r) { r.content_view_frame = frame; }); }

  std::shared_ptr<layers::Layer> root_layer() override {
    std::lock_guard lock(mutex_);
    if (!root_) root_ = layers::Layer::make(layers::Kind::Plain);
    return root_;
  }
  std::shared_ptr<layers::Layer> root_if_any() const {
    std::lock_guard lock(mutex_);
    return root_;
  }

  void order(Order order, WindowNumber relative_to) override {
    if (order == Order::Out) {
      order_out();
      return;
    }
    world::change([&](world::World& w) {
      auto& list = w.windows;
      auto self = std::find_if(list.begin(), list.end(), [&](const world::Window& x) { return mine(x); });
      if (self == list.end() && world::find_window(w, number_)) renumber(w);
      world::Window win = self != list.end() ? std::move(*self) : entry(w);
      if (self != list.end()) list.erase(self);
      win.on_screen = true;
      win.bounds = frame_in(w);
      auto other = std::find_if(list.begin(), list.end(), [&](const world::Window& x) {
        return relative_to != 0 && x.number == relative_to && x.layer == win.layer;
      });
      if (other == list.end()) {
        // The front (or back) of its own level.
        auto first = std::find_if(list.begin(), list.end(), [&](const world::Window& x) { return x.layer <= win.layer; });
        if (order == Order::Below) {
          first = std::find_if(first, list.end(), [&](const world::Window& x) { return x.layer < win.layer; });
        }
        list.insert(first, std::move(win));
      } else {
        list.insert(order == Order::Above ? other : std::next(other), std::move(win));
      }
    });
  }

  void order_out() override {
    in_world([](world::Window& win) { win.on_screen = false; });
  }

  void close() override {
    world::change([&](world::World& w) {
      if (find_own(w)) world::close_window(w, number_);
    });
    edit([](Record& r) { r.closed = true; });
    std::lock_guard lock(registry().mutex);
    registry().windows.erase(number_);
  }

  void set_frame(const Rect& frame, bool) override {
    world::change([&](world::World& w) {
      {
        std::lock_guard lock(mutex_);
        frame_ = frame;
      }
      if (auto* win = find_own(w)) win->bounds = flip(frame, primary_height_in(w));
    });
  }

  Rect frame() const override {
    std::lock_guard lock(mutex_);
    return frame_;
  }

  bool is_visible() const override {
    return world::read([&](const world::World& w) {
      const auto* win = find_own(w);
      return win && win->on_screen;
    });
  }

  unsigned occlusion_state() const override {
    return world::read([&](const world::World& w) -> unsigned {
      std::vector<Rect> covers;
      for (const auto& win : w.windows) {
        if (mine(win)) {
          if (!world::effectively_on_screen(w, win)) return 0;
          // Only the part on some display can be seen.
          bool on_a_display = false;
          for (const auto& d : w.displays)
            if (d.online && !d.asleep && d.bounds.overlaps(win.bounds)) on_a_display = true;
          if (!on_a_display) return 0;
          return any_uncovered(win.bounds, covers) ? OCCLUSION_VISIBLE : 0u;
        }
        if (world::effectively_on_screen(w, win) && win.alpha > 0 && !see_through(win)) covers.push_back(win.bounds);
      }
      return 0;
    });
  }

  double backing_scale_factor() const override {
    const Rect f = frame();
    return world::read([&](const world::World& w) {
      const Rect g = flip(f, primary_height_in(w));
      const double cx = g.x + g.width / 2, cy = g.y + g.height / 2;
      for (const auto& d : w.displays)
        if (d.online && d.bounds.contains(cx, cy)) return d.scale;
      const auto* m = world::main_display(w);
      return m ? m->scale : 1.0;
    });
  }

 private:
  template <typename F>
  void edit(F f) {
    std::lock_guard lock(mutex_);
    f(record_);
  }

  template <typename F>
  void in_world(F f) {
    world::change([&](world::World& w) {
      if (auto* win = find_own(w)) f(*win);
    });
  }

  Rect frame_in(const world::World& w) const {
    std::lock_guard lock(mutex_);
    return flip(frame_, primary_height_in(w));
  }

  world::Window entry(const world::World& w) const {
    std::lock_guard lock(mutex_);
    world::Window win;
    win.number = number_;
    win.owner = process::self();
    win.layer = world::level::NORMAL;
    win.on_screen = false;
    win.bounds = flip(frame_, primary_height_in(w));
    win.sharing = static_cast<Sharing>(record_.sharing_type);
    return win;
  }

  // This window's entry in the stack: its number, under this process's pid.
  bool mine(const world::Window& x) const { return x.number == number_ && x.owner == process::self(); }
  world::Window* find_own(world::World& w) const {
    auto* win = world::find_window(w, number_);
    return win && mine(*win) ? win : nullptr;
  }
  const world::Window* find_own(const world::World& w) const {
    const auto* win = world::find_window(w, number_);
    return win && mine(*win) ? win : nullptr;
  }

  // A world installed after this window was made may have given its number to another
  // application's window. The window server never hands one number to two windows, so this one
  // takes a fresh number rather than that window's place.
  void renumber(world::World& w) {
    const WindowNumber old = number_;
    number_ = fresh_number(w);
    std::lock_guard lock(registry().mutex);
    auto it = registry().windows.find(old);
    if (it == registry().windows.end()) return;
    auto self = std::move(it->second);
    registry().windows.erase(it);
    registry().windows[number_] = std::move(self);
  }

  mutable std::mutex mutex_;
  std::atomic<WindowNumber> number_{0};
  Record record_;
  Rect frame_{};  // window coordinates
  std::shared_ptr<layers::Layer> root_;
};

bool see_through(const world::Window& win) {
  if (win.owner != process::self()) return false;
  std::shared_ptr<OwnWindow> own;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().windows.find(win.number);
    if (it != registry().windows.end()) own = it->second.lock();
  }
  return own && !own->record().opaque;
}

}  // namespace

std::shared_ptr<Window> create(const Rect& content_rect, std::uint64_t style_mask, int backing, bool defer) {
  auto win = std::make_shared<OwnWindow>(content_rect, style_mask, backing, defer);
  std::lock_guard lock(registry().mutex);
  registry().windows[win->number()] = win;
  return win;
}

std::shared_ptr<layers::Layer> root_layer_of(WindowNumber number) {
  std::shared_ptr<OwnWindow> win;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().windows.find(number);
    if (it != registry().windows.end()) win = it->second.lock();
  }
  return win ? win->root_if_any() : nullptr;
}

std::optional<Record> record_of(WindowNumber number) {
  std::shared_ptr<OwnWindow> win;
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().windows.find(number);
    if (it != registry().windows.end()) win = it->second.lock();
  }
  if (!win) return std::nullopt;
  return win->record();
}

void set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(registry().mutex);
  registry().policy = policy;
}

ActivationPolicy activation_policy() {
  std::lock_guard lock(registry().mutex);
  return registry().policy;
}

double primary_height() {
  return world::read([](const world::World& w) { return primary_height_in(w); });
}

}  // namespace platform::own_windows
