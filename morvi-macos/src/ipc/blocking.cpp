#include "ipc/blocking.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "macos/thread_name.h"

namespace ipc::blocking {
namespace {

struct Pool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  int threads = 0;
  int idle = 0;
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: its threads outlive every owner
  return *p;
}

void serve() {
  macos::name_this_thread("morvi-blocking");
  auto& p = pool();
  std::unique_lock lock(p.mutex);
  while (true) {
    ++p.idle;
    p.ready.wait(lock, [&] { return !p.jobs.empty(); });
    --p.idle;
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs catch their own; nothing may end this thread by escaping.
    }
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

void submit(std::move_only_function<void()> job) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  p.jobs.push_back(std::move(job));
  if (p.idle == 0 && p.threads < BLOCKING_THREADS) {
    try {
      std::thread(serve).detach();
      ++p.threads;
    } catch (const std::system_error& e) {
      // A running thread will get to the job.
      std::fprintf(stderr, "morvi-macos: a blocking thread could not start: %s\n", e.what());
    }
  }
  p.ready.notify_one();
}

}  // namespace ipc::blocking
