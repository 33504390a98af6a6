#include "macos/stream/viewer_start.h"

#include <utility>

#include "macos/stream/acquire.h"
#include "macos/stream/tokens.h"
#include "macos/stream/viewer_open.h"
#include "macos/stream/viewer_session.h"

namespace macos::stream::viewer {
namespace {

// Runs on the start thread. The session keeps the hold for the life of the connection.
Opened acquire_for_viewer(ipc::Permits::Permit place, const Target& target) {
  Acquired acquired = acquire(std::move(place), target);
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  auto hold = std::make_shared<Attached>(std::move(*acquired));
  Attachment attachment;
  attachment.hub = hold->hub();
  attachment.inbox = hold->inbox();
  attachment.report = [watch = hold->watch()](bool visible) { watch->report(visible); };
  attachment.surface_gen = hold->surface_gen();
  attachment.width = hold->width();
  attachment.height = hold->height();
  attachment.hold = std::move(hold);
  return attachment;
}

}  // namespace

ipc::ViewerSession installed_session(std::weak_ptr<const void> lifetime) {
  return [lifetime](ipc::Stream stream, Target target, std::string ahead) {
    Config config;
    config.tokens = &TOKENS;
    config.lifetime = lifetime;
    config.open = [lifetime](Target opened) {
      return open(std::move(opened), viewer_permits(), acquire_for_viewer, lifetime);
    };
    return session(std::move(stream), std::move(target), std::move(ahead), std::move(config));
  };
}

}  // namespace macos::stream::viewer
