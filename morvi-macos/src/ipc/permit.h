// Permits that serialise methods: a semaphore of one permit that is only ever tried, never
// waited for. A taken permit returns to its semaphore when the Permit is dropped.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

namespace ipc {

class Semaphore {
 public:
  bool try_take() {
    bool expected = true;
    return free_.compare_exchange_strong(expected, false);
  }
  void give() { free_.store(true); }
  bool available() const { return free_.load(); }

 private:
  std::atomic<bool> free_{true};
};

class Permit {
 public:
  // A permit of `semaphore`, or nothing when it is taken.
  static std::optional<Permit> try_acquire(const std::shared_ptr<Semaphore>& semaphore) {
    if (!semaphore->try_take()) return std::nullopt;
    return Permit(semaphore);
  }
  Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      semaphore_ = std::move(other.semaphore_);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release() {
    if (semaphore_) std::exchange(semaphore_, nullptr)->give();
  }

 private:
  explicit Permit(std::shared_ptr<Semaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  std::shared_ptr<Semaphore> semaphore_;
};

// The observation permit travels in a shared holder: it is free again when the last holder lets
// go (a pending screenshot completion may keep one after the request has ended).
using ObservationHolder = std::shared_ptr<Permit>;

}  // namespace ipc
