// The socket method `mint_token`: a fresh access token for a stream target.
#pragma once

#include <nlohmann/json.hpp>

#include "error.h"
#include "macos/stream/target.h"
#include "macos/stream/tokens.h"

namespace macos::stream {

// {"token": "<64 lower-case hex>"} minted in TOKENS. A window target must still be in the window
// server's list (`no_window` "Window {} does not exist"); when the list cannot be read the mint
// goes ahead, since the viewer's own stream start checks the window again.
Result<nlohmann::json> mint_token(const Target& target);
Result<nlohmann::json> mint_token(const Target& target, tokens::Tokens& store);

}  // namespace macos::stream
