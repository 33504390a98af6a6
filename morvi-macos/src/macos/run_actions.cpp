#include "macos/run_actions.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "actions/plan.h"
#include "actions/reader.h"
#include "macos/ax/windows.h"
#include "macos/capture/streams.h"
#include "macos/input/records.h"
#include "macos/input/runner.h"
#include "macos/keep_awake.h"
#include "macos/observe.h"
#include "macos/presence/arrange_claim.h"
#include "macos/presence/cursor.h"
#include "macos/session.h"
#include "platform/ax.h"

namespace macos {
namespace {

using error::Code;
using nlohmann::json;

void forget_everywhere(model::Epochs& epochs, const model::Surface& surface) {
  epochs.forget(surface);
  capture::forget(surface);
}

// Whether the claim made the window another one for the agent: another kind of surface, or a
// window of another process, start, number or size. A move alone keeps it.
bool changed_by_claim(const model::Surface& before, const model::Surface& after) {
  const auto* a = before.target();
  const auto* b = after.target();
  if (!a || !b) return (a == nullptr) != (b == nullptr);
  return a->pid != b->pid || a->process_started_at_ms != b->process_started_at_ms || a->window_id != b->window_id ||
         a->bounds.width != b->bounds.width || a->bounds.height != b->bounds.height;
}

std::size_t pointer_steps(const std::vector<actions::Plan>& steps) {
  std::size_t n = 0;
  for (const auto& step : steps) n += step.is_pointer() ? 1 : 0;
  return n;
}

error::Error resized_refusal(std::size_t pointers) {
  return error::Error(
      Code::StaleTarget,
      fmt::format("The window was resized to sit beside another agent's window before this batch, so its {} pointer "
                  "action{} aimed at the old layout and nothing was sent; read the window again and aim at the new "
                  "layout",
                  pointers, pointers == 1 ? "" : "s"));
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An object's compact text with members already written as text placed among the others in key
// order, so that a large tree is not parsed back only to be written again.
std::string object_text(const json& object, const std::map<std::string, std::string>& written) {
  if (written.empty()) return dump(object);
  std::string out = "{";
  bool first = true;
  const auto member = [&](const std::string& key, const std::string& text) {
    if (!first) out.push_back(',');
    first = false;
    out += dump(json(key));
    out.push_back(':');
    out += text;
  };
  auto w = written.begin();
  if (object.is_object()) {
    for (const auto& [key, value] : object.items()) {
      for (; w != written.end() && w->first < key; ++w) member(w->first, w->second);
      if (w != written.end() && w->first == key) continue;
      member(key, dump(value));
    }
  }
  for (; w != written.end(); ++w) member(w->first, w->second);
  out.push_back('}');
  return out;
}

json epoch_of(const json& observation) {
  if (!observation.is_object()) return nullptr;
  auto it = observation.find("epoch");
  return it == observation.end() ? json(nullptr) : *it;
}

std::optional<std::uint64_t> whole_epoch(const json& epoch) {
  if (epoch.is_number_unsigned()) return epoch.get<std::uint64_t>();
  if (epoch.is_number_integer() && epoch.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(epoch.get<std::int64_t>());
  return std::nullopt;
}

// The reply of a batch that ran to its end, with the closing observation or what stopped it.
ipc::Reply succeeded(const input::Ran& ran, std::optional<Result<ipc::Reply>> observed) {
  ipc::Reply reply;
  reply.result = json::object();
  reply.result["executed"] = ran.executed;
  reply.result["error"] = nullptr;
  reply.result["epoch"] = nullptr;
  reply.result["observation"] = nullptr;
  if (ran.handled) reply.result["handled"] = *ran.handled;
  if (!ran.effects.empty()) reply.result["effects"] = ran.effects;
  if (!observed) return reply;
  if (!*observed) {
    const auto& e = observed->error();
    reply.result["error"] = json{{"code", error::wire_name(e.code)}, {"context", e.context}};
    return reply;
  }
  auto& made = **observed;
  reply.result["epoch"] = epoch_of(made.result);
  reply.result.erase("observation");
  reply.written["observation"] = object_text(made.result, made.written);
  reply.bodies = std::move(made.bodies);
  return reply;
}

// The batch's error with the closing observation attached, or reported aside when it failed too.
error::Error failed(error::Error batch, std::optional<Result<ipc::Reply>> observed) {
  if (!observed) return batch;
  if (!*observed) {
    std::fputs(fmt::format("Closing observation after a failed batch failed: {}\n", observed->error()).c_str(), stderr);
    return batch;
  }
  auto& made = **observed;
  auto& record = batch.record_on_demand();
  auto bodies = std::move(made.bodies);
  json observation = ipc::whole_result(std::move(made));
  record.epoch = whole_epoch(epoch_of(observation));
  record.observation = std::move(observation);
  record.bodies = std::move(bodies);
  return batch;
}

}  // namespace

ClaimSeam default_claim() { return arrange::claim; }

ClaimSeam& claim_seam() {
  static ClaimSeam seam = default_claim();
  return seam;
}

error::Error before_dispatch(error::Error error) {
  error.record = std::make_unique<error::Record>();
  return error;
}

Result<model::Surface> refresh_target(const model::Surface& surface, model::Epochs& epochs) {
  auto now = windows::refresh(surface, true);
  if (!now && now.error().code == Code::StaleTarget) forget_everywhere(epochs, surface);
  return now;
}

Result<ipc::Reply> run_actions(actions::RunActionsParams params, std::shared_ptr<model::Epochs> epochs,
                               ipc::ObservationHolder permit, std::uint64_t stop_generation) {
  const auto refuse = [](error::Error e) -> Result<ipc::Reply> { return std::unexpected(before_dispatch(std::move(e))); };

  auto labels = actions::take_labels(params.actions);

  auto current = windows::refresh(params.target, false);
  if (!current) {
    if (current.error().code == Code::StaleTarget) forget_everywhere(*epochs, params.target);
    return refuse(std::move(current.error()));
  }
  if (auto fresh = epochs->check(*current, params.epoch); !fresh) return refuse(std::move(fresh.error()));
  auto steps = actions::validate(params.actions);
  if (!steps) return refuse(std::move(steps.error()));
  if (!platform::ax::is_process_trusted()) {
    return refuse(error::Error(Code::PermissionDenied, "Accessibility permission is not granted"));
  }
  if (auto attended = session::attended(&*current); !attended) return refuse(std::move(attended.error()));
  auto ledger = epochs->elements(*current);

  const bool moved = claim_seam()(params.session, *current, stop_generation);
  // After the claim: a claim may have moved the window of a batch that stops here.
  if (input::STOPS.load() != stop_generation) {
    return refuse(error::Error(Code::Stopped, "Stop was acknowledged before the batch started; nothing was sent"));
  }
  bool changed = false;
  if (moved) {
    auto now = refresh_target(*current, *epochs);
    if (!now) return refuse(std::move(now.error()));
    changed = changed_by_claim(*current, *now);
    if (changed) forget_everywhere(*epochs, *current);
    current = std::move(*now);
  }

  std::optional<cursor::Acting> acting;
  std::optional<Result<input::Ran>> ran;
  if (const auto pointers = pointer_steps(*steps); changed && pointers > 0) {
    ran.emplace(std::unexpected(before_dispatch(resized_refusal(pointers))));
  } else {
    keep_awake::hold_display(stop_generation);
    acting.emplace(cursor::acting_for(params.session));
    input::Request request;
    request.surface = *current;
    request.handled = params.handled;
    request.steps = std::move(*steps);
    request.labels = std::move(labels);
    request.elements = ledger;
    request.stop_generation = stop_generation;
    ran.emplace(input::run(std::move(request)));
  }

  std::optional<Result<ipc::Reply>> observed;
  if (params.observe.validate()) observed.emplace(observation(*current, epochs, permit, params.observe));

  Result<ipc::Reply> answer = *ran ? Result<ipc::Reply>(succeeded(**ran, std::move(observed)))
                                   : Result<ipc::Reply>(std::unexpected(failed(std::move(ran->error()), std::move(observed))));
  // The acting name is cleared only once the closing observation is made.
  acting.reset();
  ledger.reset();
  permit.reset();
  return answer;
}

}  // namespace macos
