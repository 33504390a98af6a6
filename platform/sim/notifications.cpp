#include "platform/notifications.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::notifications {

namespace {

using Job = std::function<void()>;

// The platform's completion thread: one serial queue, started on first use and joined when the
// process ends.
class CompletionQueue {
 public:
  ~CompletionQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void push(Job job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    jobs_.push_back(std::move(job));
    ++pushed_;
    wake_.notify_all();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() == thread_.get_id()) return;
    const auto target = pushed_;
    idle_.wait(lock, [&] { return finished_ >= target || stopping_; });
  }

 private:
  void run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // A completion that throws ends only itself; the queue goes on.
      }
      job = nullptr;
      lock.lock();
      ++finished_;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Job> jobs_;
  std::thread thread_;
  bool stopping_ = false;
  std::size_t pushed_ = 0;
  std::size_t finished_ = 0;
};

struct Centre {
  std::mutex mutex;
  Settings settings;
  sim::Timing settings_timing = sim::Timing::Now;
  sim::Timing request_timing = sim::Timing::Now;
  sim::Decision decision = sim::Decision::Allow;
  std::optional<std::string> failure_description;
  std::vector<Job> later;
  std::vector<Job> never;
  sim::Counts counts;
};

Centre& centre() {
  static Centre c;
  return c;
}

CompletionQueue& queue() {
  centre();  // made first so that it is destroyed after the queue, whose jobs use it
  static CompletionQueue q;
  return q;
}

// Counts the completion once it has run.
Job counted(Job job) {
  return [job = std::move(job)] {
    job();
    std::lock_guard lock(centre().mutex);
    ++centre().counts.completions_run;
  };
}

// Sends a job on its way by the timing in force. Called without the centre's lock.
void schedule(sim::Timing timing, Job job) {
  if (timing == sim::Timing::Now) {
    queue().push(std::move(job));
    return;
  }
  std::lock_guard lock(centre().mutex);
  (timing == sim::Timing::Later ? centre().later : centre().never).push_back(std::move(job));
}

bool authorised(AuthorizationStatus s) {
  return s != AuthorizationStatus::NotDetermined && s != AuthorizationStatus::Denied;
}

}  // namespace

void get_notification_settings(SettingsCompletion completion) noexcept {
  try {
    sim::Timing timing;
    {
      std::lock_guard lock(centre().mutex);
      ++centre().counts.settings_queries;
      timing = centre().settings_timing;
    }
    // The settings are read when the answer is made, as the platform does.
    schedule(timing, counted([completion = std::move(completion)] {
               Settings now;
               {
                 std::lock_guard lock(centre().mutex);
                 now = centre().settings;
               }
               completion(now);
             }));
  } catch (...) {
    // Out of memory: the answer is lost, which the platform also allows.
  }
}

void request_authorization(std::uint64_t options, AuthorizationCompletion completion) noexcept {
  try {
    sim::Timing timing;
    {
      std::lock_guard lock(centre().mutex);
      ++centre().counts.authorization_requests;
      centre().counts.last_options = options;
      timing = centre().request_timing;
    }
    // The person decides when the answer is made; only an undetermined status asks them at all.
    schedule(timing, counted([options, completion = std::move(completion)] {
               bool granted = false;
               std::optional<Error> error;
               {
                 std::lock_guard lock(centre().mutex);
                 auto& c = centre();
                 if (c.decision == sim::Decision::Fail) {
                   error = Error{c.failure_description};
                 } else {
                   if (c.settings.authorization_status == AuthorizationStatus::NotDetermined) {
                     if (c.decision == sim::Decision::Allow) {
                       const bool alerts = options & option::ALERT;
                       c.settings = {AuthorizationStatus::Authorized, alerts ? Setting::Enabled : Setting::Disabled,
                                     alerts ? AlertStyle::Banner : AlertStyle::None};
                     } else {
                       c.settings.authorization_status = AuthorizationStatus::Denied;
                     }
                   }
                   granted = authorised(c.settings.authorization_status);
                 }
               }
               completion(granted, error ? &*error : nullptr);
             }));
  } catch (...) {
    // Out of memory: the answer is lost, which the platform also allows.
  }
}

namespace sim {

void reset() {
  std::vector<Job> dropped_later;
  std::vector<Job> dropped_never;
  {
    std::lock_guard lock(centre().mutex);
    auto& c = centre();
    c.settings = {};
    c.settings_timing = Timing::Now;
    c.request_timing = Timing::Now;
    c.decision = Decision::Allow;
    c.failure_description.reset();
    dropped_later.swap(c.later);
    dropped_never.swap(c.never);
    c.counts = {};
  }
}

void set_settings(const Settings& settings) {
  std::lock_guard lock(centre().mutex);
  centre().settings = settings;
}

Settings settings() {
  std::lock_guard lock(centre().mutex);
  return centre().settings;
}

void set_settings_timing(Timing timing) {
  std::lock_guard lock(centre().mutex);
  centre().settings_timing = timing;
}

void set_request_timing(Timing timing) {
  std::lock_guard lock(centre().mutex);
  centre().request_timing = timing;
}

void set_request_decision(Decision decision, std::optional<std::string> description) {
  std::lock_guard lock(centre().mutex);
  centre().decision = decision;
  centre().failure_description = std::move(description);
}

std::size_t answer_held() {
  std::vector<Job> jobs;
  {
    std::lock_guard lock(centre().mutex);
    jobs.swap(centre().later);
  }
  for (auto& job : jobs) queue().push(std::move(job));
  return jobs.size();
}

std::size_t held() {
  std::lock_guard lock(centre().mutex);
  return centre().later.size();
}

Counts counts() {
  std::lock_guard lock(centre().mutex);
  return centre().counts;
}

void drain() { queue().drain(); }

}  // namespace sim

}  // namespace platform::notifications
