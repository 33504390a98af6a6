// The `observe` handler and the observation it runs: one surface's accessibility tree and, when
// asked, its screenshot, under one new epoch published only when the whole observation succeeds.
// Batches run the same observation after every batch.
#pragma once

#include <memory>

#include "error.h"
#include "ipc/permit.h"
#include "ipc/reply.h"
#include "model/epochs.h"
#include "model/observe.h"
#include "model/target.h"

namespace macos {

// One observation of `surface`: the observation record, with the screenshot as the body
// "screenshot". Publishes a new epoch for the surface exactly when it succeeds; forgets the
// surface's epochs and screenshot streams when it turns out stale.
Result<ipc::Reply> observation(const model::Surface& surface, const std::shared_ptr<model::Epochs>& epochs,
                               const ipc::ObservationHolder& permit, model::Observe options);

// Answers `observe` (params already validated by the dispatch).
Result<ipc::Reply> observe(model::ObserveParams params, std::shared_ptr<model::Epochs> epochs,
                           ipc::ObservationHolder permit);

}  // namespace macos
