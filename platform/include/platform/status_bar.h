// The host application's windows and view trees in the manner of the host toolkit, as far as the
// status-bar item needs them: views with frames, ordered subviews, autoresizing and hit testing,
// the status-bar button, and image views. Main thread only, like the toolkit itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image.h"

namespace platform::status_bar {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

// Autoresizing mask bits: which parts of a subview follow its superview's size.
namespace autoresize {
inline constexpr std::uint64_t MIN_X_MARGIN = 1;
inline constexpr std::uint64_t WIDTH_SIZABLE = 2;
inline constexpr std::uint64_t MAX_X_MARGIN = 4;
inline constexpr std::uint64_t MIN_Y_MARGIN = 8;
inline constexpr std::uint64_t HEIGHT_SIZABLE = 16;
inline constexpr std::uint64_t MAX_Y_MARGIN = 32;
}  // namespace autoresize

// Where add_subview puts a view among its siblings.
enum class Ordering { Below = -1, Above = 1 };

// The toolkit's view. The class name stands for the run-time class name a subclass would report.
class __attribute__((visibility("default"))) View : public std::enable_shared_from_this<View> {
 public:
  explicit View(Rect frame = {}, std::string class_name = "NSView");
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const std::string& class_name() const { return class_name_; }
  // The view's identifier, free for the host to set.
  const std::string& identifier() const { return identifier_; }
  void set_identifier(std::string id) { identifier_ = std::move(id); }

  // The frame is in the superview's coordinates; the bounds are the view's own (origin 0, 0).
  Rect frame() const { return frame_; }
  Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
  // A new size resizes the subviews by their autoresizing masks.
  void set_frame(Rect frame);

  std::uint64_t autoresizing_mask() const { return autoresizing_mask_; }
  void set_autoresizing_mask(std::uint64_t mask) { autoresizing_mask_ = mask; }
  bool accessibility_element() const { return accessibility_element_; }
  void set_accessibility_element(bool on) { accessibility_element_ = on; }

  // In back-to-front order.
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  View* superview() const { return superview_; }
  // Adds `view` (taking it from its old superview) above or below `relative_to`, or above or below
  // all subviews when `relative_to` is null or not a subview.
  void add_subview(std::shared_ptr<View> view, Ordering place, const View* relative_to);
  void remove_from_superview();

  // The farthest descendant under `point` (in the superview's coordinates), front-most first;
  // null when the point is outside the frame.
  virtual View* hit_test(Point point);

 protected:
  void set_accessibility_default(bool on) { accessibility_element_ = on; }

 private:
  void resize_subviews(double old_width, double old_height);

  std::string class_name_;
  std::string identifier_;
  Rect frame_;
  std::uint64_t autoresizing_mask_ = 0;
  bool accessibility_element_ = false;
  std::vector<std::shared_ptr<View>> subviews_;
  View* superview_ = nullptr;
};

// The button of a status item in the menu bar.
class __attribute__((visibility("default"))) StatusBarButton : public View {
 public:
  explicit StatusBarButton(Rect frame = {}, std::string class_name = "NSStatusBarButton");
  ~StatusBarButton() override;
};

// Image scaling and alignment, as the toolkit numbers them.
enum class ImageScaling : std::int64_t { ProportionallyDown = 0, AxesIndependently = 1, None = 2, ProportionallyUpOrDown = 3 };
enum class ImageAlignment : std::int64_t {
  Center = 0, Top = 1, TopLeft = 2, TopRight = 3, Left = 4, Bottom = 5, BottomLeft = 6, BottomRight = 7, Right = 8
};

class __attribute__((visibility("default"))) ImageView : public View {
 public:
  explicit ImageView(Rect frame = {}, std::string class_name = "NSImageView");
  ~ImageView() override;

  const std::shared_ptr<image::Image>& image() const { return image_; }
  void set_image(std::shared_ptr<image::Image> image) { image_ = std::move(image); }
  ImageScaling image_scaling() const { return scaling_; }
  void set_image_scaling(ImageScaling s) { scaling_ = s; }
  ImageAlignment image_alignment() const { return alignment_; }
  void set_image_alignment(ImageAlignment a) { alignment_ = a; }
  // Where the image is drawn in the view's bounds; empty without an image.
  Rect image_rect() const;

 private:
  std::shared_ptr<image::Image> image_;
  ImageScaling scaling_ = ImageScaling::ProportionallyDown;
  ImageAlignment alignment_ = ImageAlignment::Center;
};

class __attribute__((visibility("default"))) Window {
 public:
  explicit Window(std::string class_name = "NSWindow", Rect frame = {});

  const std::string& class_name() const { return class_name_; }
  Rect frame() const { return frame_; }
  // Sized to the window's frame when set.
  const std::shared_ptr<View>& content_view() const { return content_view_; }
  void set_content_view(std::shared_ptr<View> view);
  // The view under a point in window coordinates, or null.
  View* hit_test(Point point) const;

 private:
  std::string class_name_;
  Rect frame_;
  std::shared_ptr<View> content_view_;
};

// The application's windows, in the application's order.
std::vector<std::shared_ptr<Window>> application_windows();

// Arranging the simulated host (tests and the simulated desktop only).
namespace sim {
void set_application_windows(std::vector<std::shared_ptr<Window>> windows);
}

}  // namespace platform::status_bar
