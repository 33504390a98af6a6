// Lays an image over the host's status-bar button; clicks pass through to the button.
// Keeps no state between calls: the button and its overlay are found again each time.
#include <node_api.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>

#include "platform/image.h"
#include "platform/status_bar.h"

namespace sb = platform::status_bar;
namespace img = platform::image;

// The overlay view. It takes no mouse events, so clicks, hovers and drags reach the button.
class __attribute__((visibility("default"))) LumoStatusItemOverlay : public sb::ImageView {
 public:
  explicit LumoStatusItemOverlay(sb::Rect frame);
  sb::View* hit_test(sb::Point point) override;
};

LumoStatusItemOverlay::LumoStatusItemOverlay(sb::Rect frame) : sb::ImageView(frame, "LumoStatusItemOverlay") {}

sb::View* LumoStatusItemOverlay::hit_test(sb::Point) { return nullptr; }

namespace {

constexpr const char* kMissingArguments = "attach expects the 1x and 2x PNG buffers";
constexpr const char* kUndecodable = "attach expects decodable PNG buffers";

// The host framework's tray puts a view of this class into the button it owns; other status
// items of the process have none and are passed over.
sb::View* electronStatusButton(sb::View* view) {
  if (!view) return nullptr;
  if (dynamic_cast<sb::StatusBarButton*>(view)) {
    for (const auto& sub : view->subviews()) {
      if (sub->class_name() == "StatusItemView") return view;
    }
  }
  for (const auto& sub : view->subviews()) {
    if (sb::View* found = electronStatusButton(sub.get())) return found;
  }
  return nullptr;
}

sb::View* electronStatusButton() {
  for (const auto& window : sb::application_windows()) {
    if (window->class_name() != "NSStatusBarWindow") continue;
    if (sb::View* found = electronStatusButton(window->content_view().get())) return found;
  }
  return nullptr;
}

LumoStatusItemOverlay* overlayOf(sb::View* button) {
  for (const auto& sub : button->subviews()) {
    if (auto* overlay = dynamic_cast<LumoStatusItemOverlay*>(sub.get())) return overlay;
  }
  return nullptr;
}

std::shared_ptr<img::BitmapRep> representation(napi_env env, napi_value value) {
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_buffer_info(env, value, &data, &length) != napi_ok) return nullptr;
  if (!data) return nullptr;
  return img::decode(std::span(static_cast<const std::uint8_t*>(data), length));
}

napi_value boolean(napi_env env, bool flag) {
  napi_value result = nullptr;
  napi_get_boolean(env, flag, &result);
  return result;
}

napi_value attach(napi_env env, napi_callback_info info) {
  try {
    size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
    if (argc < 2) {
      napi_throw_type_error(env, nullptr, kMissingArguments);
      return nullptr;
    }
    sb::View* button = electronStatusButton();
    if (!button) return boolean(env, false);

    auto rep1x = representation(env, argv[0]);
    auto rep2x = representation(env, argv[1]);
    if (!rep1x || !rep2x) {
      if (auto* overlay = overlayOf(button)) overlay->remove_from_superview();
      napi_throw_type_error(env, nullptr, kUndecodable);
      return nullptr;
    }

    // The 1x pixel size is the size in points; the 2x image draws into the same points.
    const img::Size size{static_cast<double>(rep1x->pixels_wide()), static_cast<double>(rep1x->pixels_high())};
    rep1x->set_size(size);
    rep2x->set_size(size);
    auto image = std::make_shared<img::Image>(size);
    image->add_representation(rep1x);
    image->add_representation(rep2x);

    LumoStatusItemOverlay* overlay = overlayOf(button);
    if (!overlay) {
      auto made = std::make_shared<LumoStatusItemOverlay>(button->bounds());
      made->set_autoresizing_mask(sb::autoresize::WIDTH_SIZABLE | sb::autoresize::HEIGHT_SIZABLE);
      made->set_image_scaling(sb::ImageScaling::None);
      made->set_image_alignment(sb::ImageAlignment::Center);
      made->set_accessibility_element(false);
      overlay = made.get();
      button->add_subview(std::move(made), sb::Ordering::Above, nullptr);
    }
    overlay->set_frame(button->bounds());
    overlay->set_image(std::move(image));
    return boolean(env, true);
  } catch (const std::exception& e) {
    // Nothing may unwind into the host's engine.
    napi_throw_error(env, nullptr, e.what());
    return nullptr;
  }
}

napi_value clear(napi_env env, napi_callback_info) {
  try {
    if (sb::View* button = electronStatusButton()) {
      if (auto* overlay = overlayOf(button)) overlay->remove_from_superview();
    }
  } catch (const std::exception& e) {
    napi_throw_error(env, nullptr, e.what());
  }
  return nullptr;
}

napi_value init(napi_env env, napi_value exports) {
  napi_value fn = nullptr;
  napi_create_function(env, "attach", NAPI_AUTO_LENGTH, attach, nullptr, &fn);
  napi_set_named_property(env, exports, "attach", fn);
  napi_create_function(env, "clear", NAPI_AUTO_LENGTH, clear, nullptr, &fn);
  napi_set_named_property(env, exports, "clear", fn);
  return exports;
}

}  // namespace

extern "C" {
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) { return init(env, exports); }
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) { return 8; }
}
