// The Type step.
#include "macos/input/type_step.h"

#include "macos/input/typing.h"

namespace macos::input {

Result<void> type_step(Batch& batch, const actions::Plan::Type& step) {
  if (step.text.empty()) return {};
  return type_keys(batch, step.text);
}

}  // namespace macos::input
