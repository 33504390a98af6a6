#include "macos/apps/icon.h"

#include "platform/image.h"
#include "platform/workspace.h"

namespace macos::icon {
namespace {

namespace image = platform::image;

// Draws the icon into a 48x48 RGBA bitmap and encodes it.
Result<std::vector<std::uint8_t>> render(const image::Image& finder_icon) {
  auto bitmap = image::bitmap_create(image::BitmapFormat{SIDE, SIDE, 8, 4, true, false, std::string(image::DEVICE_RGB), 0, 0});
  if (!bitmap) return fail(error::Code::Internal, "Could not allocate the icon bitmap");
  auto context = image::graphics_context_for(bitmap);
  if (!context) return fail(error::Code::Internal, "Could not open a context on the icon bitmap");
  image::save_graphics_state();
  image::set_current_context(context);
  context->set_image_interpolation(image::Interpolation::High);
  const auto side = static_cast<double>(SIDE);
  image::draw(finder_icon, platform::Rect{0, 0, side, side}, platform::Rect{}, image::Compositing::Copy, 1.0);
  context->flush();
  image::restore_graphics_state();
  auto png = image::png_representation(*bitmap);
  if (!png) return fail(error::Code::Internal, "Could not encode the icon as PNG");
  return std::move(*png);
}

}  // namespace

Result<std::optional<Bytes>> icon(const std::string& bundle_identifier, Cache& cache) {
  // Another request may have rendered it since this one looked.
  if (auto hit = cache.find(bundle_identifier)) return hit;
  // No installed application, or one whose URL has no file-system path: no icon.
  const auto path = platform::workspace::url_for_bundle_identifier(bundle_identifier);
  if (!path || path->empty()) return std::nullopt;
  const auto finder_icon = platform::workspace::icon_for_file(*path);
  auto png = render(*finder_icon);
  if (!png) return std::unexpected(std::move(png.error()));
  Bytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
  cache.store(bundle_identifier, bytes);
  return bytes;
}

Result<std::optional<Bytes>> icon(const std::string& bundle_identifier) { return icon(bundle_identifier, cache()); }

}  // namespace macos::icon
