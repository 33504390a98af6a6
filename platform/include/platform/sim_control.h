// The simulated desktop's control socket: lets tests, benchmarks and demos outside the process see
// and drive the simulated Mac (the world, the session, the pasteboard, accessibility trees, how an
// application behaves). Newline-delimited JSON, one reply line per request line, in order.
//
// Only the simulated desktop has it; a Mac build has nothing behind this header.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::sim::control {

// Names the socket's path; unset or empty: no control socket.
inline constexpr const char* ENV = "MORVI_SIM_CONTROL";

// A request line longer than this is answered with an error and skipped up to its newline.
inline constexpr std::size_t MAX_LINE = 1024 * 1024;

// Answers one request line (without its newline) with one reply line (without its newline):
// {"ok": result} or {"error": sentence}. Never throws.
std::string answer(std::string_view line);

// A listening control socket served on a thread of its own. Dropping it ends the thread, closes
// every connection and removes the socket file while it is still the one bound.
class Listener {
 public:
  // Binds `path` like the server's own socket: inside an existing owner-only directory owned by
  // this user, never over an existing file, mode 0600. The refusal as a sentence.
  static std::expected<std::unique_ptr<Listener>, std::string> start(const std::string& path);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound path (the parent folder resolved).
  const std::string& path() const;

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the control socket at the path MORVI_SIM_CONTROL names: nullptr when it names none.
std::expected<std::unique_ptr<Listener>, std::string> start_from_environment();

}  // namespace platform::sim::control
