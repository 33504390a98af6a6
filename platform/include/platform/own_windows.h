// The process's own windows and its application object, as the server's overlays use them: a
// window is created with its settings, which are recorded, and lives in the window server under
// this process's pid at the normal level. Main thread only, as on the platform; the records may be
// read from any thread.
//
// Frames are in the platform's window coordinates: points, origin at the bottom-left corner of the
// primary display (the first screen), y upwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/layers.h"
#include "platform/types.h"

namespace platform::own_windows {

// What a window was created and configured with.
struct Record {
  Rect content_rect{};  // as given at creation (window coordinates)
  std::uint64_t style_mask = 0;
  int backing = 2;
  bool defer = false;
  bool released_when_closed = true;
  bool opaque = true;
  bool clear_background = false;
  bool has_shadow = true;
  bool ignores_mouse = false;
  bool hides_on_deactivate = false;
  int sharing_type = 1;  // 0 none, 1 read-only, 2 read-write
  std::uint64_t collection_behavior = 0;
  bool wants_layer = false;
  Rect content_view_frame{};
  bool closed = false;
  friend bool operator==(const Record&, const Record&) = default;
};

enum class Order : int { Below = -1, Out = 0, Above = 1 };

inline constexpr unsigned OCCLUSION_VISIBLE = 0x2;

class Window {
 public:
  virtual ~Window() = default;

  virtual WindowNumber number() const = 0;
  virtual Record record() const = 0;

  virtual void set_released_when_closed(bool v) = 0;
  virtual void set_opaque(bool v) = 0;
  virtual void set_background_clear() = 0;
  virtual void set_has_shadow(bool v) = 0;
  virtual void set_ignores_mouse_events(bool v) = 0;
  virtual void set_hides_on_deactivate(bool v) = 0;
  virtual void set_sharing_type(int v) = 0;
  virtual void set_collection_behavior(std::uint64_t v) = 0;

  // The content view: wants a layer, its frame, its root layer (made when it has none).
  virtual void set_wants_layer(bool v) = 0;
  virtual void set_content_view_frame(const Rect& frame) = 0;
  virtual std::shared_ptr<layers::Layer> root_layer() = 0;

  // orderWindow:relativeTo:. Above or Below a window number (0: the front or back of the level);
  // Out removes it from the screen.
  virtual void order(Order order, WindowNumber relative_to) = 0;
  virtual void order_out() = 0;
  virtual void close() = 0;
  virtual void set_frame(const Rect& frame, bool display) = 0;
  virtual Rect frame() const = 0;
  virtual bool is_visible() const = 0;
  // OCCLUSION_VISIBLE while some part of it is on screen and uncovered.
  virtual unsigned occlusion_state() const = 0;
  virtual double backing_scale_factor() const = 0;
};

// A borderless window (style mask, backing store type, deferred), ordered out. Main thread.
std::shared_ptr<Window> create(const Rect& content_rect, std::uint64_t style_mask, int backing, bool defer);

// The root layer of one of this process's windows; null for any other window.
std::shared_ptr<layers::Layer> root_layer_of(WindowNumber number);
// The records of this process's windows that are not closed.
std::optional<Record> record_of(WindowNumber number);

// The application object's activation policy (regular at start).
void set_activation_policy(ActivationPolicy policy);
ActivationPolicy activation_policy();

// The primary display's height, which turns top-left global points into window coordinates.
double primary_height();

}  // namespace platform::own_windows
