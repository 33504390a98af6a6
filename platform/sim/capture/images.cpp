// The screenshot manager: one-shot images of a filter, in the layout the knobs choose.
#include <algorithm>
#include <mutex>

#include "platform/faults.h"
#include "state.h"

namespace platform::capture {
namespace {

struct Requests {
  std::mutex mutex;
  std::vector<std::pair<ContentFilter, Configuration>> list;
};

Requests& requests() {
  static auto* r = new Requests;  // never destroyed: platform threads may use it while the process exits
  return *r;
}

// Rewrites BGRA pixels in place into the layout; the bitmap info and bits per pixel go to `image`.
void lay_out(ImageLayout layout, std::vector<std::uint8_t>& bytes, Image& image) {
  auto each = [&](auto f) {
    for (std::size_t j = 0; j < image.height; ++j)
      for (std::size_t i = 0; i < image.width; ++i) f(bytes.data() + j * image.bytes_per_row + i * 4);
  };
  auto info = [](AlphaInfo a, std::uint32_t order) { return static_cast<std::uint32_t>(a) | order; };
  switch (layout) {
    case ImageLayout::Bgra:
    case ImageLayout::NoProvider:
    case ImageLayout::NullBytes:
      image.bitmap_info = info(AlphaInfo::PremultipliedFirst, BYTE_ORDER_32_LITTLE);
      return;
    case ImageLayout::RgbaPremultipliedLast:
    case ImageLayout::RgbaLast:
      image.bitmap_info = info(layout == ImageLayout::RgbaLast ? AlphaInfo::Last : AlphaInfo::PremultipliedLast,
                               BYTE_ORDER_DEFAULT);
      each([](std::uint8_t* p) { std::swap(p[0], p[2]); });
      return;
    case ImageLayout::RgbxNone:
    case ImageLayout::RgbxSkipLast:
      image.bitmap_info = info(layout == ImageLayout::RgbxNone ? AlphaInfo::None : AlphaInfo::NoneSkipLast,
                               BYTE_ORDER_DEFAULT);
      each([](std::uint8_t* p) {
        std::swap(p[0], p[2]);
        p[3] = 0;
      });
      return;
    case ImageLayout::BgrxSkipFirst:
      image.bitmap_info = info(AlphaInfo::NoneSkipFirst, BYTE_ORDER_32_LITTLE);
      each([](std::uint8_t* p) { p[3] = 0; });
      return;
    case ImageLayout::AlphaFirstDefaultOrder:
      image.bitmap_info = info(AlphaInfo::PremultipliedFirst, BYTE_ORDER_DEFAULT);
      each([](std::uint8_t* p) {
        const std::uint8_t b = p[0], g = p[1], r = p[2], a = p[3];
        p[0] = a;
        p[1] = r;
        p[2] = g;
        p[3] = b;
      });
      return;
    case ImageLayout::SixtyFourBits:
      image.bitmap_info = info(AlphaInfo::PremultipliedLast, BYTE_ORDER_DEFAULT);
      image.bits_per_component = 16;
      image.bits_per_pixel = 64;
      return;
  }
}

std::shared_ptr<const Image> make_image(const ContentFilter& filter, const Configuration& configuration,
                                        ImageLayout layout) {
  const auto [width, height] = detail::picture_size(filter, configuration);
  auto image = std::make_shared<Image>();
  image->width = width;
  image->height = height;
  image->bytes_per_row = detail::padded_row(width);
  std::vector<std::uint8_t> bytes(image->bytes_per_row * height, 0);
  detail::compose(detail::read_scene(filter, configuration), filter, configuration, width, height, bytes.data(), image->bytes_per_row);
  lay_out(layout, bytes, *image);
  if (layout != ImageLayout::NoProvider) {
    auto provider = std::make_shared<DataProvider>();
    provider->bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    provider->null_bytes = layout == ImageLayout::NullBytes;
    image->provider = std::move(provider);
  }
  return image;
}

}  // namespace

namespace detail {
void reset_images() {
  auto& r = requests();
  std::lock_guard lock(r.mutex);
  r.list.clear();
}
}  // namespace detail

std::vector<std::pair<ContentFilter, Configuration>> image_requests() {
  auto& r = requests();
  std::lock_guard lock(r.mutex);
  return r.list;
}

void capture_image(std::shared_ptr<const ContentFilter> filter, Configuration configuration, ImageHandler handler) {
  {
    auto& r = requests();
    std::lock_guard lock(r.mutex);
    r.list.emplace_back(filter ? *filter : ContentFilter{}, configuration);
  }
  detail::on_platform_thread([filter = std::move(filter), configuration = std::move(configuration),
                              handler = std::move(handler)]() mutable {
    if (auto status = faults::check("capture_image")) return handler(nullptr, detail::fault_error(*status));
    const auto k = knobs();
    if (k.image == Answer::Released) return;
    if (k.image == Answer::Empty || !filter) return handler(nullptr, std::nullopt);
    handler(make_image(*filter, configuration, k.layout), std::nullopt);
  });
}

}  // namespace platform::capture
