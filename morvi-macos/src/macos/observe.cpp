#include "macos/observe.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "macos/ax/live.h"
#include "macos/ax/observe.h"
#include "macos/ax/windows.h"
#include "macos/capture/capture.h"
#include "macos/session.h"
#include "macos/trace.h"
#include "platform/clock.h"
#include "platform/permissions.h"

namespace macos {
namespace {

using error::Code;

std::uint64_t whole_ms_since(platform::clock::Instant start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock::now() - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ax::Scope scope_of(const model::Observe& o) {
  if (o.query) return ax::Scope{ax::Scope::Query{*o.query, o.context.value_or(0)}};
  if (o.whole) return ax::Scope{ax::Scope::Whole{}};
  return ax::Scope{ax::Scope::Default{}};
}

void forget_surface(model::Epochs& epochs, const model::Surface& surface) {
  epochs.forget(surface);
  capture::forget(surface);
}

error::Error no_bounds(std::size_t node) {
  return error::Error(Code::StaleRef,
                      fmt::format("Screenshot clip names element {}, which has no bounds in the current tree", node));
}

// The clip in points from the surface's origin: a rectangle as given, a node's live bounds.
Result<std::optional<model::Bounds>> resolve_clip(const std::optional<model::Clip>& clip,
                                                  const model::ElementLedger* ledger, const model::Surface& surface) {
  if (!clip) return std::nullopt;
  if (const auto* rect = clip->rect()) return *rect;
  const auto id = clip->node()->node;
  const auto element = ledger ? ledger->element(id) : std::nullopt;
  if (!element) return fail(no_bounds(id));
  const auto origin = surface.target() ? surface.target()->bounds : windows::main_display();
  auto bounds = ax::Live::from_ledger(*element).point_bounds(origin.x, origin.y);
  if (!bounds) return fail(std::move(bounds.error()));
  if (!*bounds) return fail(no_bounds(id));
  return **bounds;
}

}  // namespace

Result<ipc::Reply> observation(const model::Surface& requested, const std::shared_ptr<model::Epochs>& epochs,
                               const ipc::ObservationHolder& permit, model::Observe options) {
  auto refreshed = windows::refresh(requested, true);
  if (!refreshed) {
    if (refreshed.error().code == Code::StaleTarget) forget_surface(*epochs, requested);
    return fail(std::move(refreshed.error()));
  }
  if (auto attended = session::attended(&*refreshed); !attended) return fail(std::move(attended.error()));
  const bool wants_tree = options.tree != model::TreeMode::None;
  if (wants_tree && !platform::permissions::accessibility_trusted()) {
    return fail(Code::PermissionDenied, "Accessibility permission is not granted");
  }
  trace::line("observe: start target {} tree {} screenshot {}", model::to_string(*refreshed), options.tree,
              options.screenshot);

  // The walk. Its error is held back until the window and trust checks have had their say.
  const auto tree_start = platform::clock::now();
  std::optional<error::Error> held;
  std::optional<ax::Observed> walked;
  if (wants_tree) {
    auto observed = ax::observe(*refreshed, epochs, scope_of(options));
    if (observed) {
      walked = std::move(*observed);
    } else {
      held = std::move(observed.error());
    }
  }
  const std::uint64_t tree_ms = whole_ms_since(tree_start);
  const model::Surface& final_surface = walked ? walked->surface : *refreshed;

  const auto shot_start = platform::clock::now();
  std::optional<capture::Encoded> shot;
  std::optional<std::string> shot_failure;
  bool shot_failed = false;
  if (options.screenshot && !held) {
    std::shared_ptr<const model::ElementLedger> ledger =
        walked ? std::shared_ptr<const model::ElementLedger>(walked->elements) : epochs->elements(*refreshed);
    auto clip = resolve_clip(options.clip, ledger.get(), final_surface);
    if (!clip) {
      held = std::move(clip.error());
      shot_failed = true;
    } else {
      auto taken = capture::capture(final_surface, *clip, permit);
      if (taken) {
        shot = std::move(*taken);
      } else if (taken.error().code == Code::CaptureFailed && walked) {
        shot_failure = std::move(taken.error().context);
        shot_failed = true;
      } else {
        held = std::move(taken.error());
        shot_failed = true;
      }
    }
  }
  const std::uint64_t shot_ms = whole_ms_since(shot_start);

  // The window must still be exactly where it was observed.
  std::optional<error::Error> final_error;
  if (const auto* target = final_surface.target()) {
    auto live = windows::current_window(*target);
    Result<void> same = live ? target->require_match(*live) : Result<void>(fail(std::move(live.error())));
    if (!same) {
      if (same.error().code == Code::StaleTarget) forget_surface(*epochs, final_surface);
      final_error = std::move(same.error());
    }
  }
  if (!final_error && wants_tree && !platform::permissions::accessibility_trusted()) {
    final_error = error::Error(Code::PermissionDenied, "Accessibility permission was revoked during observation");
  }

  std::string summary = held ? fmt::format("failed: {}", error::to_string(*held))
                        : walked ? fmt::format("{} nodes", walked->tree.nodes.size())
                                 : std::string("no tree");
  trace::line("observe: end tree {} ms screenshot {} ms {}", walked || !wants_tree ? tree_ms : 0,
              shot_failed ? 0 : shot_ms, summary);

  if (final_error) return fail(std::move(*final_error));
  if (held) return fail(std::move(*held));

  model::Tree* tree = walked ? &walked->tree : nullptr;
  std::shared_ptr<const model::ElementLedger> ledger;
  if (walked) ledger = walked->elements;
  const std::uint64_t epoch = epochs->publish(final_surface, std::move(ledger), tree);

  ipc::Reply reply;
  auto& r = reply.result;
  r = nlohmann::json::object();
  r["target"] = model::to_json(final_surface);
  r["epoch"] = epoch;
  r["frontmost"] = windows::frontmost();
  r["timings"] = {{"treeMs", tree_ms}, {"screenshotMs", shot_ms}};
  if (tree) model::write_json(reply.written["tree"], *tree);
  if (final_surface.is_screen()) r["display"] = model::to_json(windows::main_display());
  if (shot) {
    r["screenshot"] = model::to_json(shot->screenshot);
    reply.bodies.push_back(error::Body{"screenshot", std::move(shot->webp)});
  }
  if (shot_failure) r["screenshotFailure"] = std::move(*shot_failure);
  return reply;
}

Result<ipc::Reply> observe(model::ObserveParams params, std::shared_ptr<model::Epochs> epochs,
                           ipc::ObservationHolder permit) {
  auto result = observation(params.target, epochs, permit, std::move(params.observe));
  permit.reset();
  return result;
}

}  // namespace macos
