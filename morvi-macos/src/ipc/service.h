// The method table: reads and checks each request's params, takes the permit that keeps a
// method from running twice at once, and runs its handler where it has to run (on the request's
// task, on a blocking thread, or as a main-queue job with a time limit).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "error.h"
#include "ipc/dispatcher.h"
#include "ipc/handlers.h"
#include "ipc/permit.h"
#include "ipc/reply.h"
#include "ipc/request.h"
#include "ipc/runtime.h"
#include "model/epochs.h"

namespace ipc {

inline constexpr std::string_view UNKNOWN_METHOD =
    "Only status, apps, icon, observe, wait_change, run_actions, launch, quit, stop, mint_token, and viewer are "
    "available";
inline constexpr std::string_view VIEWER_REFUSED =
    "The viewer method takes over a connection of its own and accepts only {} or {window, size?}";
inline constexpr std::string_view EMPTY_PARAMS_ONLY = "This method accepts only empty params";
inline constexpr std::string_view OBSERVATION_BUSY = "An observation or capture callback is already in flight";
inline constexpr std::string_view APPLICATIONS_BUSY = "Application enumeration is already in flight";

class Service final : public Dispatcher {
 public:
  // Both permits free, no epochs yet. The runtime runs the blocking jobs and outlives the service.
  Service(Runtime& runtime, Handlers handlers);

  asio::awaitable<Result<Reply>> dispatch(const Request& request) override;

  // Tries the observation permit; taken: `busy`.
  Result<ObservationHolder> acquire_observation();

  const std::shared_ptr<Semaphore> observation_permit = std::make_shared<Semaphore>();
  const std::shared_ptr<Semaphore> applications_permit = std::make_shared<Semaphore>();
  // The observation epochs of the process, handed to every observe and run_actions job.
  const std::shared_ptr<model::Epochs> epochs = std::make_shared<model::Epochs>();

 private:
  asio::awaitable<Result<Reply>> apps(const nlohmann::json& params);
  asio::awaitable<Result<Reply>> launch(const nlohmann::json& params);
  asio::awaitable<Result<Reply>> quit(const nlohmann::json& params);
  asio::awaitable<Result<Reply>> icon(const nlohmann::json& params);
  asio::awaitable<Result<Reply>> observe(const nlohmann::json& params);
  asio::awaitable<Result<Reply>> wait_change(const nlohmann::json& params);
  asio::awaitable<Result<Reply>> run_actions(const nlohmann::json& params);

  Runtime& runtime_;
  const Handlers handlers_;
};

}  // namespace ipc
