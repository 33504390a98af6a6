#include "macos/arrange_claim.h"

namespace macos::arrange {

bool claim(const std::optional<std::string>&, const model::Surface&, std::uint64_t) { return false; }

std::optional<Origin> clear_spot(const model::Bounds&, const std::vector<Placed>&, const model::Bounds&) { return std::nullopt; }

std::optional<model::Bounds> visible_frame(const model::Bounds&) { return std::nullopt; }

std::vector<Placed> settled(const std::vector<Tile>&) { return {}; }

}  // namespace macos::arrange
