// The agent cursors: one overlay per agent, drawn in a click-through window of its own above the
// agent's target window, driven by the commands of macos/presence/cursor.h. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "macos/presence/cursor.h"
#include "macos/presence/cursor_look.h"
#include "macos/presence/cursor_path.h"
#include "model/target.h"
#include "platform/clock.h"
#include "platform/layers.h"
#include "platform/own_windows.h"

namespace macos::cursor {

using Instant = platform::clock::Instant;
using Vec = cursor_path::Vec;

enum class Appearance : std::uint8_t { Unknown, Light, Dark };
enum class PointerState : std::uint8_t { Hidden, Window, Any };

// A window found under a point: its owner, number and level.
struct Found {
  std::int32_t pid = 0;
  std::uint32_t window = 0;
  std::int64_t layer = 0;
};

struct Run {
  cursor_path::Path path;
  double elapsed = 0;
  double duration = 0;
  Vec destination;
};

// The layers an overlay animates (built once with it).
struct Layers {
  std::shared_ptr<ly::Layer> root;
  std::shared_ptr<ly::Layer> edge, glow, glow_mask, rim, rim_mask;
  std::shared_ptr<ly::Layer> pill, pill_shadow, pill_edge_shadow, pill_outline, pill_body, body_mask, body_gradient,
      inner_line, top_highlight;
  std::shared_ptr<ly::Layer> pointer, soft_outline, tight_outline, pointer_body, pointer_body_mask, glint;
};

// What the edge highlight was last drawn for.
struct Highlight {
  bool valid = false;
  model::Bounds window;
  model::Bounds display;
};

struct Overlay {
  // The presence: what the commands drive.
  std::optional<double> heading;
  std::optional<double> pulse;
  std::optional<model::Bounds> tracked_bounds;
  std::optional<model::Bounds> tracked_display;
  std::optional<model::Bounds> placed_display;
  std::optional<model::Surface> surface;
  PointerState pointer_state = PointerState::Hidden;
  std::optional<model::Target> point_target;
  std::optional<Run> path;
  std::optional<std::string> label;
  std::optional<Instant> press_start;
  std::optional<Instant> label_deadline;
  Instant last_step;
  Vec position{-1000, -1000};
  double pointer_fade = 0, pill_fade = 0, outline_fade = 0;
  bool pending_pulse = false;
  std::string name;
  std::optional<std::string> last_report;
  std::shared_ptr<platform::own_windows::Window> window;
  bool reduce_motion = false;
  bool shown = false;
  bool ended = false;

  // The look.
  Layers layers;
  std::array<Slot, 2> slots;
  int current = 0;  // index of the current slot
  Palette palette;
  double scale = 2;
  // Never displayed (outer none), no label (inner none), or a text.
  std::optional<std::optional<std::string>> displayed;
  Instant label_changed;
  std::optional<int> side;
  std::optional<std::uint64_t> width_key;
  double width_start = 16, width_target = 16;
  Highlight highlight;

  // A new overlay: its window and layers built and painted.
  static std::unique_ptr<Overlay> create(std::string name, const Palette& palette);

  void apply(const Command& command);
  void drive(const model::Surface& surface);
  void point(const Point& command);
  void place_on(const model::Bounds& display);
  void track(const std::vector<std::uint32_t>& overlay_windows);
  void paint(const Palette& palette);
  void report(const std::string& text, const std::string& suffix = {});
  // One animation frame.
  void step(std::uint32_t tick, const std::vector<std::uint32_t>& overlay_windows);
};

struct Overlays {
  std::optional<Accent> accent;
  std::vector<std::unique_ptr<Overlay>> overlays;
  Palette palette = palette_for(false, std::nullopt);
  std::uint32_t tick = 0;
  bool reduce_motion = false;
  Appearance appearance = Appearance::Unknown;

  // Coalesces the points of each agent and applies the messages in order.
  void drain(std::vector<Message> messages);
  void apply(Message message);
  void restyle();
  void check_appearance();
  void step();
};

// One timer tick: drain the channel, check the appearance, step every overlay.
void tick(Overlays& overlays);

// ---- window-server probes ----

// The bounds of a window that is on screen and not practically off every display.
std::optional<model::Bounds> tracked_bounds(std::uint32_t window);
// The topmost window at a point (normal level only when asked), this process's own left out.
std::optional<Found> front_window_at(double x, double y, bool normal_only);
// The bounds of the first display the system lists for a point.
std::optional<model::Bounds> display_at(double x, double y);
// The normal-level window directly above a window, when there is one.
std::optional<std::uint32_t> window_directly_above(std::uint32_t window);

// ---- text ----

// The shortest decimal form that reads back exactly, without an exponent ("512" for 512.0).
std::string number(double v);

}  // namespace macos::cursor
