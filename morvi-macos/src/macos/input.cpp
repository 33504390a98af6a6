#include "macos/input.h"

namespace macos::input {

nlohmann::json stop() {
  STOPS.fetch_add(1);
  bool in_flight = true;
  if (RUN.try_lock()) {
    in_flight = false;
    RUN.unlock();
  }
  return nlohmann::json{{"inFlight", in_flight}};
}

}  // namespace macos::input
