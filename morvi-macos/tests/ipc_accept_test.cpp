// The accept loop when the process runs out of descriptors, in a process of its own so that no
// other test's descriptors come and go meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

int highest_open_fd() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

TEST(Server, RunningOutOfDescriptorsDoesNotEndServing) {
  let_the_checker_read_its_suppressions();
  test::Server server;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Every descriptor taken but one, which the client takes: the server's accept finds none.
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  Client c(server.path());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the accept fails meanwhile
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(c.connected());
  c.send_frame(test::request(8, "status"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header, R"({"bodies":[],"id":8,"result":{"echo":"status","params":{}}})");
}

}  // namespace
