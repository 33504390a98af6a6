// The agent cursor's command channel. Any thread sends without waiting; the main thread drains the
// channel on an 8 ms timer and drives the overlays (macos/presence/cursor_overlay.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace macos::cursor {

inline constexpr std::size_t CHANNEL_CAPACITY = 256;

enum class Anchor : std::uint8_t { Window, Any };

// The eight commands, in their declared order. Track and Point carry the surface and target as
// JSON records until the overlays that read them need more.
struct Track {
  nlohmann::json surface;
  std::uint64_t generation = 0;
};
struct Point {
  Anchor anchor = Anchor::Any;
  nlohmann::json target;
  double x = 0;
  double y = 0;
};
struct Pulse {};
struct Button {
  bool down = false;
};
struct Label {
  std::optional<std::string> text;
};
struct Finish {};
struct End {};
struct Style {
  std::optional<std::array<double, 6>> accent;  // fill r, g, b, ink r, g, b
};

struct Command : std::variant<Track, Point, Pulse, Button, Label, Finish, End, Style> {
  using variant::variant;
};

struct Message {
  std::optional<std::string> name;
  Command command;
};

// Creates the channel and the 8 ms timer on the main run loop in the common modes. Main thread,
// once; a second call changes nothing.
void install();

// Puts one message on the channel without waiting; dropped before install or when full.
void post(std::optional<std::string> name, Command command);

// post() with the acting agent's name, except End and Style, which go unnamed to every overlay.
void send(Command command);

// Names the acting agent until the guard is dropped.
class Acting {
 public:
  Acting() = default;
  Acting(Acting&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Acting& operator=(Acting&&) = delete;
  ~Acting();

 private:
  friend Acting acting_for(std::optional<std::string> name);
  bool active_ = false;
};
Acting acting_for(std::optional<std::string> name);

// Takes every message waiting on the channel (the timer's job; tests use it too).
std::vector<Message> drain();

}  // namespace macos::cursor
