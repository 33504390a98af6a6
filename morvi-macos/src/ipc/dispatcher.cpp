#include "ipc/dispatcher.h"

namespace ipc {
namespace {

// Stands in until the method table is wired here: every method is unknown.
class NoMethods final : public Dispatcher {
 public:
  asio::awaitable<Result<Reply>> dispatch(const Request&) override {
    co_return fail(error::Code::UnknownMethod,
                   "Only status, apps, icon, observe, wait_change, run_actions, launch, quit, stop, mint_token, "
                   "and viewer are available");
  }
};

}  // namespace

std::shared_ptr<Dispatcher> make_dispatcher(Runtime&) { return std::make_shared<NoMethods>(); }

}  // namespace ipc
