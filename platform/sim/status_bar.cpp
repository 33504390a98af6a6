#include "platform/status_bar.h"

#include <algorithm>
#include <mutex>

namespace platform::status_bar {

namespace {

struct Host {
  std::mutex mutex;
  std::vector<std::shared_ptr<Window>> windows;
};

Host& host() {
  static Host* h = new Host;  // never destroyed: views may outlive static destruction in the host
  return *h;
}

// Shares a change of the superview's length among the flexible parts (leading margin, length,
// trailing margin) of one axis, equally.
void autoresize_axis(double delta, bool flexible_min, bool flexible_size, bool flexible_max, double& origin,
                     double& length) {
  const int parts = int{flexible_min} + int{flexible_size} + int{flexible_max};
  if (parts == 0 || delta == 0) return;
  const double share = delta / parts;
  if (flexible_min) origin += share;
  if (flexible_size) length = std::max(0.0, length + share);
}

}  // namespace

View::View(Rect frame, std::string class_name) : class_name_(std::move(class_name)), frame_(frame) {}

View::~View() {
  for (auto& sub : subviews_) sub->superview_ = nullptr;
}

void View::set_frame(Rect frame) {
  const double old_width = frame_.width;
  const double old_height = frame_.height;
  frame_ = frame;
  if (old_width != frame.width || old_height != frame.height) resize_subviews(old_width, old_height);
}

void View::resize_subviews(double old_width, double old_height) {
  for (auto& sub : subviews_) {
    Rect f = sub->frame_;
    const auto mask = sub->autoresizing_mask_;
    autoresize_axis(frame_.width - old_width, mask & autoresize::MIN_X_MARGIN, mask & autoresize::WIDTH_SIZABLE,
                    mask & autoresize::MAX_X_MARGIN, f.x, f.width);
    autoresize_axis(frame_.height - old_height, mask & autoresize::MIN_Y_MARGIN, mask & autoresize::HEIGHT_SIZABLE,
                    mask & autoresize::MAX_Y_MARGIN, f.y, f.height);
    sub->set_frame(f);
  }
}

void View::add_subview(std::shared_ptr<View> view, Ordering place, const View* relative_to) {
  if (!view || view.get() == this) return;
  view->remove_from_superview();
  auto at = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == relative_to; });
  if (at == subviews_.end()) {
    at = place == Ordering::Above ? subviews_.end() : subviews_.begin();
  } else if (place == Ordering::Above) {
    ++at;
  }
  view->superview_ = this;
  subviews_.insert(at, std::move(view));
}

void View::remove_from_superview() {
  View* parent = superview_;
  if (!parent) return;
  superview_ = nullptr;
  // Keeps this view alive until the erase is done, in case the superview held the last reference.
  auto self = weak_from_this().lock();
  std::erase_if(parent->subviews_, [&](auto& s) { return s.get() == this; });
}

View* View::hit_test(Point point) {
  if (!frame_.contains(point)) return nullptr;
  const Point local{point.x - frame_.x, point.y - frame_.y};
  for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it) {
    if (View* hit = (*it)->hit_test(local)) return hit;
  }
  return this;
}

StatusBarButton::StatusBarButton(Rect frame, std::string class_name) : View(frame, std::move(class_name)) {
  set_accessibility_default(true);
}

StatusBarButton::~StatusBarButton() = default;

ImageView::ImageView(Rect frame, std::string class_name) : View(frame, std::move(class_name)) {
  set_accessibility_default(true);
}

ImageView::~ImageView() = default;

Rect ImageView::image_rect() const {
  if (!image_) return {};
  const Rect b = bounds();
  double w = image_->size().width;
  double h = image_->size().height;
  const bool too_big = w > b.width || h > b.height;
  const bool fit = scaling_ == ImageScaling::ProportionallyUpOrDown ||
                   (scaling_ == ImageScaling::ProportionallyDown && too_big);
  if (scaling_ == ImageScaling::AxesIndependently) return b;
  if (fit && w > 0 && h > 0) {
    const double scale = std::min(b.width / w, b.height / h);
    w *= scale;
    h *= scale;
  }
  double x = (b.width - w) / 2;
  double y = (b.height - h) / 2;
  switch (image_alignment()) {
    case ImageAlignment::Left: case ImageAlignment::TopLeft: case ImageAlignment::BottomLeft: x = 0; break;
    case ImageAlignment::Right: case ImageAlignment::TopRight: case ImageAlignment::BottomRight: x = b.width - w; break;
    default: break;
  }
  switch (image_alignment()) {
    case ImageAlignment::Bottom: case ImageAlignment::BottomLeft: case ImageAlignment::BottomRight: y = 0; break;
    case ImageAlignment::Top: case ImageAlignment::TopLeft: case ImageAlignment::TopRight: y = b.height - h; break;
    default: break;
  }
  return {x, y, w, h};
}

Window::Window(std::string class_name, Rect frame) : class_name_(std::move(class_name)), frame_(frame) {}

void Window::set_content_view(std::shared_ptr<View> view) {
  if (view) view->set_frame({0, 0, frame_.width, frame_.height});
  content_view_ = std::move(view);
}

View* Window::hit_test(Point point) const { return content_view_ ? content_view_->hit_test(point) : nullptr; }

std::vector<std::shared_ptr<Window>> application_windows() {
  std::lock_guard lock(host().mutex);
  return host().windows;
}

namespace sim {
void set_application_windows(std::vector<std::shared_ptr<Window>> windows) {
  std::lock_guard lock(host().mutex);
  host().windows.swap(windows);
}
}  // namespace sim

}  // namespace platform::status_bar
