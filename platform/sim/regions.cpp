// Reading memory regions from JSON.
#include "regions.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "scene/pointer.h"

namespace platform::sim::regions {
namespace {

using nlohmann::json;

std::expected<std::uint64_t, Fault> region_u64(const json& v, const std::string& place) {
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
    return std::unexpected(Fault{place, "expected a whole number from 0 to 18446744073709551615"});
  return v.get<std::uint64_t>();
}

}  // namespace

std::expected<std::vector<world::Region>, Fault> read(const json& list) {
  if (!list.is_array()) return std::unexpected(Fault{"", "expected an array of regions"});
  std::vector<world::Region> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto at = scene_pointer::child("", i);
    const auto& r = list[i];
    if (!r.is_object()) return std::unexpected(Fault{at, "expected an object"});
    for (const auto& [key, _] : r.items()) {
      if (key != "address" && key != "size" && key != "path" && key != "path_bytes")
        return std::unexpected(Fault{scene_pointer::child(at, key), "unknown key"});
    }
    world::Region region;
    for (auto [key, field] : {std::pair{"address", &world::Region::address}, {"size", &world::Region::size}}) {
      const auto it = r.find(key);
      if (it == r.end()) return std::unexpected(Fault{scene_pointer::child(at, key), "missing"});
      auto n = region_u64(*it, scene_pointer::child(at, key));
      if (!n) return std::unexpected(std::move(n.error()));
      region.*field = *n;
    }
    const auto path = r.find("path");
    const auto bytes = r.find("path_bytes");
    if (path != r.end() && bytes != r.end())
      return std::unexpected(Fault{at, "give \"path\" or \"path_bytes\", not both"});
    if (path != r.end()) {
      if (!path->is_string()) return std::unexpected(Fault{scene_pointer::child(at, "path"), "expected a string"});
      region.path = path->get<std::string>();
    } else if (bytes != r.end()) {
      const auto place = scene_pointer::child(at, "path_bytes");
      if (!bytes->is_array()) return std::unexpected(Fault{place, "expected an array of byte values"});
      for (const auto& b : *bytes) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return std::unexpected(Fault{place, "expected an array of byte values"});
        region.path.push_back(static_cast<char>(b.get<std::int64_t>()));
      }
    }
    if (region.size == 0) return std::unexpected(Fault{scene_pointer::child(at, "size"), "a region is never empty"});
    out.push_back(std::move(region));
  }
  // Kept in address order, as a process's map is; overlapping regions cannot be mapped at once.
  std::ranges::sort(out, {}, &world::Region::address);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].address - out[i - 1].address < out[i - 1].size)
      return std::unexpected(Fault{"", fmt::format("the regions at {:#x} and {:#x} overlap", out[i - 1].address,
                                                   out[i].address)});
  }
  return out;
}

}  // namespace platform::sim::regions
