#include "scrolling.h"

#include <algorithm>
#include <optional>

#include "state.h"

namespace platform::ax_tree {

namespace {

// Frames below are all relative to the same window: elements drawn in windows of their own (an
// open menu) are left where they are.
void each_below(const App& app, Token token, auto&& f) {
  for (auto c : app.elements.at(token).children) {
    auto it = app.elements.find(c);
    if (it == app.elements.end() || it->second.window != 0) continue;
    f(c);
    each_below(app, c, f);
  }
}

std::optional<Rect> content_of(const App& app, Token area) {
  std::optional<Rect> out;
  each_below(app, area, [&](Token t) {
    const auto& f = app.elements.at(t).frame;
    if (!f) return;
    if (!out) {
      out = *f;
      return;
    }
    const double right = std::max(out->x + out->width, f->x + f->width);
    const double bottom = std::max(out->y + out->height, f->y + f->height);
    out->x = std::min(out->x, f->x);
    out->y = std::min(out->y, f->y);
    out->width = right - out->x;
    out->height = bottom - out->y;
  });
  return out;
}

void shift(App& app, Token area, double dx, double dy) {
  if (dx == 0 && dy == 0) return;
  std::vector<Token> moved;
  each_below(app, area, [&](Token t) { moved.push_back(t); });
  for (auto t : moved)
    if (auto& f = app.elements.at(t).frame) {
      f->x += dx;
      f->y += dy;
    }
}

// How far the content moves for one page: towards lower coordinates (down or right) until its
// far edge meets the view's, or back until its near edge does.
double towards_end(double hi, double view_hi, double page) { return -std::clamp(hi - view_hi, 0.0, page); }
double towards_start(double lo, double view_lo, double page) { return std::clamp(view_lo - lo, 0.0, page); }

// The move along one axis that shows [lo, hi] inside [view_lo, view_hi].
double reveal(double lo, double hi, double view_lo, double view_hi) {
  if (lo < view_lo || hi - lo > view_hi - view_lo) return view_lo - lo;
  if (hi > view_hi) return view_hi - hi;
  return 0;
}

// The element itself or its nearest ancestor that is a scroll area, within the same window.
std::optional<Token> enclosing_area(const App& app, Token token) {
  for (Token t = token; t != 0 && t != APP;) {
    const auto& e = app.elements.at(t);
    if (text_of(e, "AXRole") == "AXScrollArea") return e.window == 0 ? std::optional<Token>(t) : std::nullopt;
    if (e.window != 0) return std::nullopt;
    t = e.parent;
  }
  return std::nullopt;
}

}  // namespace

bool scroll_page(App& app, Token token, std::string_view action) {
  const bool up = action == "AXScrollUpByPage", down = action == "AXScrollDownByPage";
  const bool left = action == "AXScrollLeftByPage", right = action == "AXScrollRightByPage";
  if (!up && !down && !left && !right) return false;
  // A list or outline inside a scroll area pages that area's content.
  token = enclosing_area(app, token).value_or(token);
  const auto view = app.elements.at(token).frame;
  const auto content = content_of(app, token);
  if (!view || !content) return true;
  if (up || down) {
    shift(app, token, 0,
          down ? towards_end(content->y + content->height, view->y + view->height, view->height)
               : towards_start(content->y, view->y, view->height));
  } else {
    shift(app, token,
          right ? towards_end(content->x + content->width, view->x + view->width, view->width)
                : towards_start(content->x, view->x, view->width),
          0);
  }
  return true;
}

bool scroll_by(App& app, Token token, double dx, double dy) {
  if (!app.elements.contains(token)) return false;
  const auto area = enclosing_area(app, token);
  if (!area) return false;
  const auto view = app.elements.at(*area).frame;
  const auto content = content_of(app, *area);
  if (!view || !content) return true;
  // Content moving up or left can go until its far edge meets the view's, down or right until
  // its near edge does.
  auto limit = [](double d, double lo, double hi, double view_lo, double view_hi) {
    return d < 0 ? towards_end(hi, view_hi, -d) : towards_start(lo, view_lo, d);
  };
  shift(app, *area, limit(dx, content->x, content->x + content->width, view->x, view->x + view->width),
        limit(dy, content->y, content->y + content->height, view->y, view->y + view->height));
  return true;
}

void scroll_to_visible(App& app, Token token) {
  const auto& target = app.elements.at(token);
  if (!target.frame || target.window != 0 || target.parent == APP) return;
  const auto area = enclosing_area(app, target.parent);
  if (!area) return;
  const auto view = app.elements.at(*area).frame;
  if (!view) return;
  const auto f = *target.frame;
  shift(app, *area, reveal(f.x, f.x + f.width, view->x, view->x + view->width),
        reveal(f.y, f.y + f.height, view->y, view->y + view->height));
}

}  // namespace platform::ax_tree
