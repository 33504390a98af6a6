#include "macos/stream/mint_token.h"

#include "macos/stream/window_list.h"

namespace macos::stream {

Result<nlohmann::json> mint_token(const Target& target) { return mint_token(target, TOKENS); }

Result<nlohmann::json> mint_token(const Target& target, tokens::Tokens& store) {
  if (target && window::listed(target->id).state == window::Listed::State::Missing) {
    return fail(error::Code::NoWindow, fmt::format("Window {} does not exist", target->id));
  }
  auto token = store.mint(target);
  if (!token) return std::unexpected(std::move(token).error());
  return nlohmann::json{{"token", std::move(*token)}};
}

}  // namespace macos::stream
