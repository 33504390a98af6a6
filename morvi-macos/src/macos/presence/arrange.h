// Window arrangement between agents: the claims of each session, the windows this program
// resized, and the counter and lock that let `stop` end every move at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/target.h"

namespace macos::arrange {

struct Claim {
  std::string session;
  std::uint64_t generation = 0;  // the stop generation when the claim was made
  std::int32_t pid = 0;
  std::uint32_t window = 0;
};

struct Size {
  double width = 0;
  double height = 0;
};

struct Resized {
  Size before;
  Size after;
  std::int32_t pid = 0;
  std::uint32_t window = 0;
};

inline constexpr std::size_t MAX_RESIZED = 64;

// Claims being carried out; `stop` reports "inFlight" while this is not 0.
extern std::atomic<std::size_t> PLACING;
// Held for each window write, and once by `stop` right after the stop generation moved.
extern std::mutex WRITING;

struct Claims {
  std::mutex mutex;
  std::vector<Claim> list;
};
Claims& claims();

// Drops every claim of `session`.
void release(std::string_view session);
// Keeps only the claims made under the current stop generation.
void release_stopped();

// Remembers that this program resized a window (replacing its older record, at most 64 kept).
void record_resized(Resized resized);
// Whether this program resized the requested target's window from the requested size to the
// live one.
bool resized_here(const model::Target& requested, const model::Target& live);

}  // namespace macos::arrange
