#include "macos/command_line.h"

namespace macos::command_line {

Result<Mode> parse(const std::vector<std::string>& args) {
  if (args.empty()) return fail(error::Code::BadParams, USAGE);
  Mode mode;
  std::size_t used = 0;
  if (args[0] == "--socket") {
    if (args.size() < 2 || args[1].empty()) return fail(error::Code::BadParams, "An explicit socket path is required");
    mode = Server{args[1]};
    used = 2;
  } else if (args[0] == "keep-awake") {
    if (args.size() == 1) {
      mode = KeepAwake{};
      used = 1;
    } else if (args[1] == "--clear") {
      mode = KeepAwakeClear{};
      used = 2;
    } else {
      return fail(error::Code::BadParams, USAGE);
    }
  } else {
    return fail(error::Code::BadParams, USAGE);
  }
  if (args.size() > used) return fail(error::Code::BadParams, "Unexpected command-line argument");
  return mode;
}

}  // namespace macos::command_line
