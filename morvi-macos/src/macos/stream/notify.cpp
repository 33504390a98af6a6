#include "macos/stream/notify.h"

namespace macos::stream {

void Notify::wait(std::move_only_function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!permit_) {
      waiters_.push_back(std::move(handler));
      return;
    }
    permit_ = false;
  }
  handler();
}

void Notify::notify() {
  std::vector<std::move_only_function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    if (woken.empty() && kind_ == Kind::KeepsPermit) permit_ = true;
  }
  for (auto& handler : woken) handler();
}

}  // namespace macos::stream
