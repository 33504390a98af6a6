#include "ipc/dispatcher.h"

#include "ipc/handlers.h"
#include "ipc/service.h"

namespace ipc {

std::shared_ptr<Dispatcher> make_dispatcher(Runtime& runtime) {
  return std::make_shared<Service>(runtime, default_handlers());
}

}  // namespace ipc
