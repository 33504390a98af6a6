#include "macos/presence/arrange.h"

#include <algorithm>

#include "macos/input/records.h"

namespace macos::arrange {

std::atomic<std::size_t> PLACING{0};
std::mutex WRITING;

namespace {

struct ResizedList {
  std::mutex mutex;
  std::deque<Resized> list;
};

// Never destroyed: read and changed from any thread until exit.
ResizedList& resized_list() {
  static auto* list = new ResizedList();
  return *list;
}

}  // namespace

Claims& claims() {
  static auto* claims = new Claims();
  return *claims;
}

void release(std::string_view session) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.list, [&](const Claim& claim) { return claim.session == session; });
}

void release_stopped() {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  const std::uint64_t current = macos::input::STOPS.load();
  std::erase_if(c.list, [&](const Claim& claim) { return claim.generation != current; });
}

void record_resized(Resized resized) {
  auto& r = resized_list();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.list, [&](const Resized& old) { return old.pid == resized.pid && old.window == resized.window; });
  while (r.list.size() >= MAX_RESIZED) r.list.pop_front();
  r.list.push_back(resized);
}

bool resized_here(const model::Target& requested, const model::Target& live) {
  auto& r = resized_list();
  std::lock_guard lock(r.mutex);
  return std::any_of(r.list.begin(), r.list.end(), [&](const Resized& entry) {
    return entry.pid == requested.pid && entry.window == requested.window_id &&
           entry.before.width == requested.bounds.width && entry.before.height == requested.bounds.height &&
           entry.after.width == live.bounds.width && entry.after.height == live.bounds.height;
  });
}

}  // namespace macos::arrange
