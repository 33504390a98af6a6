#include "macos/run.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "ipc/dispatcher.h"
#include "ipc/runtime.h"
#include "ipc/socket.h"
#include "macos/input/runner.h"
#include "macos/input/tap.h"
#include "macos/parent_watch.h"
#include "macos/presence/cursor.h"
#include "macos/skylight.h"
#include "macos/stream/viewer_start.h"
#include "macos/thread_name.h"
#include "platform/process.h"
#include "platform/run_loop.h"
#include "platform/sim_control.h"

namespace macos {
namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Running work gets this long after a signal before the runtime walks away from it.
constexpr std::chrono::seconds SHUTDOWN_GRACE{3};

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Once the signals are caught they stay caught: a second SIGINT or SIGTERM during the grace must
// not end the process by its default action (mid-batch, with input still held). Asio restores the
// default action when a signal's last set goes away, so one set, never waited on, stays for the
// rest of the process.
void keep_signals_caught() {
  static auto* context = new asio::io_context(1);
  static auto* keeper = new asio::signal_set(*context);
  std::error_code ignored;
  keeper->add(SIGINT, ignored);
  keeper->add(SIGTERM, ignored);
}

// SIGINT and SIGTERM, caught from before the socket is bound: a signal that arrives while the
// server is still starting waits in its set and ends the serving at once, so the socket file is
// removed instead of being left behind by the default action.
struct Signals {
  explicit Signals(asio::io_context& context) : interrupts(context), terminations(context) {}
  asio::signal_set interrupts;
  asio::signal_set terminations;
};

Result<std::unique_ptr<Signals>> catch_signals(asio::io_context& context) {
  auto signals = std::make_unique<Signals>(context);
  std::error_code ec;
  signals->interrupts.add(SIGINT, ec);
  if (ec) return fail(error::Code::Internal, fmt::format("Interrupt handler setup failed: {}", ec.message()));
  signals->terminations.add(SIGTERM, ec);
  if (ec) return fail(error::Code::Internal, fmt::format("Termination handler setup failed: {}", ec.message()));
  keep_signals_caught();
  return signals;
}

// Serves until SIGINT or SIGTERM (success) or until the accept loop fails (its error).
asio::awaitable<Result<void>> server_task(const ipc::Socket& socket, std::shared_ptr<ipc::Dispatcher> dispatcher,
                                          Signals& signals) {
  // Operands are named: GCC 12 can destroy temporaries inside a co_await expression twice.
  auto serving = socket.serve(std::move(dispatcher));
  auto interrupted = signals.interrupts.async_wait(use_tuple);
  auto terminated = signals.terminations.async_wait(use_tuple);
  auto race = std::move(serving) || std::move(interrupted) || std::move(terminated);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return Result<void>{};
}

// The IPC thread: serves, then shuts down in order, and always stops the main run loop, so that
// no failure here can leave the process hanging.
Result<void> ipc_thread(std::unique_ptr<ipc::Runtime> runtime, std::unique_ptr<Signals> signals,
                        std::optional<ipc::Socket> socket) {
  Result<void> result;
  try {
    auto dispatcher = ipc::make_dispatcher(*runtime);
    // On a strand: the race's branches complete on both workers, and one branch's completion must
    // not cancel another while that one is completing.
    auto done = asio::co_spawn(asio::make_strand(runtime->context()), server_task(*socket, std::move(dispatcher), *signals),
                               asio::use_future);
    result = done.get();
    // The sets belong to the runtime's context, which shutdown destroys; the signals stay caught.
    signals.reset();
    if (result) {
      // A running batch ends at its next check and gives back what it holds, within the grace.
      (void)input::stop();
    }
    socket.reset();
    runtime->shutdown(SHUTDOWN_GRACE);
  } catch (const std::exception& e) {
    socket.reset();
    result = fail(error::Code::Internal, "IPC thread panicked");
  } catch (...) {
    socket.reset();
    result = fail(error::Code::Internal, "IPC thread panicked");
  }
  signals.reset();
  platform::main_queue::post([] {
    if (auto* main = platform::RunLoop::main()) main->stop();
  });
  return result;
}

void start_parent_watch(pid_t parent) {
  if (parent < 2) return;
  try {
    std::thread([parent] {
      name_this_thread("morvi-macos-parent");
      try {
        watch_parent(parent);
      } catch (...) {
        // The watch ends; the server goes on.
      }
    }).detach();
  } catch (const std::system_error& e) {
    print_line(fmt::format("morvi-macos: the parent watch could not start: {}", e.code().message()));
  }
}

void start_order_watch() {
  if (!skylight::install_order_watch()) print_line(std::string(skylight::ORDER_WATCH_UNAVAILABLE));
}

// The simulated desktop's control socket, when MORVI_SIM_CONTROL names one. It is a tool for tests
// and demos, so a socket that cannot be served costs a warning, never the server.
std::unique_ptr<platform::sim::control::Listener> start_control() {
  auto started = platform::sim::control::start_from_environment();
  if (!started) {
    print_line(fmt::format("morvi-macos: the simulated desktop's control socket is not served: {}", started.error()));
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace

void keep_main_loop_alive() {}

Result<void> run(const std::string& socket_path) {
  // Read before anything slow: a parent that exits during start-up under a subreaper would
  // otherwise hand us the subreaper's pid, and the watch would never fire.
  const pid_t parent = platform::process::parent();
  if (!platform::is_main_thread()) return fail(error::Code::Internal, "AppKit access requires the process main thread");
  if (platform::process::os_version().major < 14) {
    return fail(error::Code::Unsupported, "Native computer use requires macOS 14 or later");
  }
  // Frames and pictures come and go by the megabyte for as long as viewers watch and agents take
  // screenshots; what they took is given back when they stop.
  platform::process::prepare_allocator_for_serving();
  auto runtime = ipc::Runtime::create();
  if (!runtime) return fail(std::move(runtime.error()));
  ipc::set_viewer_session(stream::viewer::installed_session((*runtime)->lifetime()));
  auto signals = catch_signals((*runtime)->context());
  if (!signals) return fail(std::move(signals.error()));

  auto bound = ipc::Socket::bind(socket_path);
  if (!bound) return fail(std::move(bound.error()));
  // From here on every failed step drops the socket, which removes its file.
  std::optional<ipc::Socket> socket(std::move(*bound));
  // Dropped when run() returns, after the IPC thread has ended; that removes its file.
  const auto control = start_control();

  if (auto tap = input::install_tap(); !tap) {
    print_line(error::to_string(tap.error()) + "; input requests will be refused until restart");
  }
  cursor::install();
  start_parent_watch(parent);
  start_order_watch();

  auto* main = platform::RunLoop::main();
  if (main == nullptr) return fail(error::Code::Internal, "Main run loop is unavailable");
  auto keep_alive = platform::make_source(keep_main_loop_alive);
  if (!keep_alive) return fail(error::Code::Internal, "Main run loop source creation failed");
  main->add_source(keep_alive, platform::DEFAULT_MODE);

  std::packaged_task<Result<void>()> task(
      [runtime = std::move(*runtime), signals = std::move(*signals), socket = std::move(socket)]() mutable {
        name_this_thread("morvi-macos-ipc");
        return ipc_thread(std::move(runtime), std::move(signals), std::move(socket));
      });
  auto ipc_result = task.get_future();
  std::thread ipc;
  try {
    ipc = std::thread(std::move(task));
  } catch (const std::system_error& e) {
    main->remove_source(keep_alive, platform::DEFAULT_MODE);
    // The task (with the socket and runtime) is dropped here, which removes the socket file.
    return fail(error::Code::Internal, fmt::format("IPC thread creation failed: {}", e.code().message()));
  }

  main->run();

  main->remove_source(keep_alive, platform::DEFAULT_MODE);
  ipc.join();
  try {
    return ipc_result.get();
  } catch (...) {
    return fail(error::Code::Internal, "IPC thread panicked");
  }
}

}  // namespace macos
