// The run_actions handler: checks that a batch decided from an earlier observation still fits its
// target and the moment, hands the steps to the input runner, observes the target again and
// answers with what happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "actions/run_actions_params.h"
#include "error.h"
#include "ipc/permit.h"
#include "ipc/reply.h"
#include "model/epochs.h"
#include "model/target.h"

namespace macos {

// Claims window space for the batch's session; true when the window was moved (or resized) for it.
using ClaimSeam = std::function<bool(const std::optional<std::string>& session, const model::Surface& surface,
                                     std::uint64_t stop_generation)>;
// The process-wide claim; tests put their own in place to move or resize the window.
ClaimSeam& claim_seam();
// This build's claim.
ClaimSeam default_claim();

// One batch: the reply (executed, error, epoch, observation, handled, effects, the closing
// observation's bodies), or the batch's error carrying what it did and the closing observation.
Result<ipc::Reply> run_actions(actions::RunActionsParams params, std::shared_ptr<model::Epochs> epochs,
                               ipc::ObservationHolder permit, std::uint64_t stop_generation);

// The surface as it is now, a resize allowed; a surface found stale is forgotten first.
Result<model::Surface> refresh_target(const model::Surface& surface, model::Epochs& epochs);

// The error with a fresh record (executed 0, nothing else), for refusals before anything was sent.
error::Error before_dispatch(error::Error error);

}  // namespace macos
