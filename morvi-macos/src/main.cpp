// Entry point of morvi-macos: picks the mode from the command line and exits 0, or 1 after the
// error's text on standard error.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

#include "error.h"
#include "macos/command_line.h"
#include "macos/keep_awake.h"
#include "macos/run.h"

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers that do not yet deduce an aggregate's arguments from its bases.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

Result<void> run_mode(const macos::command_line::Mode& mode) {
  return std::visit(Overloaded{
                        [](const macos::command_line::Server& s) { return macos::run(s.socket); },
                        [](const macos::command_line::KeepAwake&) { return macos::keep_awake::run(); },
                        [](const macos::command_line::KeepAwakeClear&) { return macos::keep_awake::clear(); },
                    },
                    mode);
}

int main_body(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto mode = macos::command_line::parse(args);
  Result<void> outcome = mode ? run_mode(*mode) : Result<void>(std::unexpected(std::move(mode.error())));
  if (!outcome) {
    const std::string text = error::to_string(outcome.error()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up must cost a failed write, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  int status = 1;
  try {
    status = main_body(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Internal: %s\n", e.what());
  } catch (...) {
    std::fputs("Internal: unexpected failure\n", stderr);
  }
  // Threads that shutdown abandoned may still run; static destructors must not race them.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
