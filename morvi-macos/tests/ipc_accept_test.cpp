// The accept loop when the process runs out of descriptors, in a process of its own so that no
// other test's descriptors come and go meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "support/ipc_client.h"
#include "support/ipc_server.h"

using test::Client;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// With no descriptor free, the undefined-behaviour checker cannot probe a vtable (it writes the
// memory into a pipe) and reports every virtual call it has not cached as one on an object of the
// wrong type. This program runs with that one check suppressed (its default options name the file).
extern "C" const char* __ubsan_default_options() { return "suppressions=" MORVI_ACCEPT_SUPPRESSIONS; }

struct Probe {
  virtual ~Probe() = default;
  virtual int one() { return 1; }
};
struct Other {
  virtual ~Other() = default;
};

// The checker reads its suppressions file at its first report, so that report is made here, on a
// call of the suppressed kind, while descriptors are free.
void let_the_checker_read_its_suppressions() {
  Other other;
  volatile int one = reinterpret_cast<Probe*>(&other)->Probe::one();
  (void)one;
}
#else
void let_the_checker_read_its_suppressions() {}
#endif

std::vector<int> open_fds() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

// Every free descriptor taken but `spare`, under a limit a little above the highest one open, so
// that nothing opens above them either; all given back, limit too, when it ends. Only sound while no
// other thread opens or closes descriptors.
class Shortage {
 public:
  explicit Shortage(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
    rlimit tight = original_;
    // Room above the highest one open for `spare` and one more taken: when a process has no gaps
    // among its descriptors (one started with only 0, 1 and 2), there is nothing below it to take.
    tight.rlim_cur = static_cast<rlim_t>(open_fds().back() + 2 + spare);
    if (original_.rlim_max != RLIM_INFINITY && tight.rlim_cur > original_.rlim_max) {
      no_room_ = true;  // the hard limit leaves no room above them
      return;
    }
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
    limited_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (; spare > 0 && !taken_.empty(); --spare) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~Shortage() { end(); }
  Shortage(const Shortage&) = delete;
  Shortage& operator=(const Shortage&) = delete;

  bool holds() const { return limited_ && !taken_.empty(); }
  bool no_room() const { return no_room_; }
  void end() {
    for (int fd : taken_) ::close(fd);
    taken_.clear();
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &original_);
    limited_ = false;
  }

 private:
  rlimit original_{};
  bool limited_ = false;
  bool no_room_ = false;
  std::vector<int> taken_;
};

// Holds every worker of the runtime in a task of the test's own until released, so that no server
// code runs meanwhile: under the sanitizers any running code may open and close a pipe.
class Paused {
 public:
  explicit Paused(ipc::Runtime& runtime) {
    for (int i = 0; i < ipc::WORKER_THREADS; ++i) {
      asio::post(runtime.context(), [state = state_] {
        std::unique_lock lock(state->mutex);
        ++state->arrived;
        state->changed.notify_all();
        state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->released; });
      });
    }
    std::unique_lock lock(state_->mutex);
    holds_ = state_->changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return state_->arrived == ipc::WORKER_THREADS; });
  }
  ~Paused() { release(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

  bool holds() const { return holds_; }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool holds_ = false;
};

// What the process prints on stderr while this lives, kept in memory and passed on to the real
// stderr at restore(). The stream is swapped (glibc lets a program set stderr), not descriptor 2:
// it needs no descriptor, and sanitizer reports, written straight to the descriptor, still reach
// the terminal should one end the process meanwhile.
class StderrCapture {
 public:
  StderrCapture() : real_(stderr), stream_(::open_memstream(&buffer_, &size_)) {
    if (stream_) stderr = stream_;
  }
  ~StderrCapture() {
    restore();
    if (stream_) std::fclose(stream_);
    std::free(buffer_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    if (!stream_) return {};
    // Under the stream's lock: a print of another thread is either all in or not begun.
    ::flockfile(stream_);
    std::fflush(stream_);
    std::string out(buffer_, size_);
    ::funlockfile(stream_);
    return out;
  }

  // Waits up to `limit` for `line` to appear.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void restore() {
    if (!stream_ || stderr != stream_) return;
    stderr = real_;
    std::fputs(text().c_str(), stderr);
  }

 private:
  FILE* real_;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  FILE* stream_;
};

constexpr auto ACCEPT_FAILED = "accepting a connection failed for now: Too many open files";

TEST(Server, RunningOutOfDescriptorsDoesNotEndServing) {
  let_the_checker_read_its_suppressions();
  StderrCapture captured;  // outlives the server, whose threads may print into it
  test::Server server;
  // A round trip first: serving has begun and made the descriptors it makes once. The connection
  // stays open, so that closing it cannot give the server a descriptor during the shortage.
  Client first(server.path());
  first.send_frame(test::request(7, "status"));
  ASSERT_TRUE(first.read_reply());

  Paused paused(server.runtime());
  ASSERT_TRUE(paused.holds());
  Shortage shortage(1);
  if (shortage.no_room()) GTEST_SKIP() << "the descriptor hard limit is too low to run short of descriptors";
  ASSERT_TRUE(shortage.holds());
  Client waiting(server.path());  // takes the last one: the server's accept finds none
  ASSERT_TRUE(waiting.connected());
  paused.release();
  EXPECT_TRUE(captured.wait_for(ACCEPT_FAILED, std::chrono::seconds(10)));
  shortage.end();
  captured.restore();

  waiting.send_frame(test::request(8, "status"));
  auto reply = waiting.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header, R"({"bodies":[],"id":8,"result":{"echo":"status","params":{}}})");
}

struct Unused final : ipc::Dispatcher {
  asio::awaitable<Result<ipc::Reply>> dispatch(const ipc::Request&) override {
    co_return fail(error::Code::Internal, "not expected");
  }
};

// The first I/O object of a context makes its poller; with no descriptor for it, serving ends with
// an error at once, not with an exception that nobody sees, and keeps no descriptor. The context
// runs on this thread alone, so nothing else opens one meanwhile.
TEST(Server, ServingWithoutADescriptorForThePollerFailsAndKeepsNone) {
  let_the_checker_read_its_suppressions();
  test::TempDir dir;
  auto socket = ipc::Socket::bind((dir.path() / "s").string());
  ASSERT_TRUE(socket);
  asio::io_context context;
  const auto before = open_fds();

  // A handler of its own, not a future: a future's completion goes to a pool of other threads.
  std::optional<Result<void>> served;
  std::exception_ptr thrown;
  asio::co_spawn(context, socket->serve(std::make_shared<Unused>()), [&](std::exception_ptr e, Result<void> r) {
    thrown = e;
    served = std::move(r);
  });
  {
    Shortage shortage(1);  // for the copy of the listener; none is left for the poller
    if (shortage.no_room()) GTEST_SKIP() << "the descriptor hard limit is too low to run short of descriptors";
    ASSERT_TRUE(shortage.holds());
    context.run_for(std::chrono::seconds(10));
  }
  ASSERT_FALSE(thrown);
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().code, error::Code::Internal);
  EXPECT_TRUE(served->error().context.starts_with("Socket runtime registration failed: ")) << served->error().context;
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
