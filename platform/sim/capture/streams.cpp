// Capture streams. Each running stream has a thread of its own that paces it to its own
// deadlines and hands its samples to each output's serial queue, so that streams share only the
// processor. A changed picture goes out at the stream's next deadline, an interval after the last
// complete frame was due (or went out, when that was late), or at once when that has passed (a
// world change wakes every stream); with nothing changed an idle callback goes out once an
// interval. Deadlines are never set from a clock read after a callback went out: whoever received
// it may have moved the clock since. A stream's thread is marked with the start that made it, so
// that a thread still ending after a stop never runs beside the one of a restart.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/faults.h"
#include "state.h"

namespace platform::capture {
namespace {

// The displays refresh 60 times a second; no stream gets frames faster.
constexpr clock::Duration REFRESH = std::chrono::nanoseconds(16'666'667);
// A callback out this soon after its deadline is on time: the next deadline is an interval after
// this one, so that a thread's usual wake-up delay does not slow the stream. One out later (a late
// wake-up, a long paint) puts the next deadline an interval after itself.
constexpr clock::Duration ON_TIME = std::chrono::milliseconds(1);
// What a start answers when the stream was stopped before it began, and when it could not begin.
constexpr std::int64_t STOPPED_BEFORE_START = -3808;
constexpr std::int64_t FAILED_TO_START = -3802;
// What a start answers while the stream runs.
constexpr std::int64_t ALREADY_RUNNING = -3807;

std::atomic<std::uint64_t> g_next_id{1};

// What wakes a stream's thread before its deadline: a world change, a stop.
struct Wake {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool poked = false;

  void poke() {
    {
      std::lock_guard lock(mutex);
      poked = true;
    }
    cv.notify_all();
  }
};

// The streams' threads to wake on a world change.
struct Watchers {
  std::mutex mutex;
  std::vector<std::weak_ptr<Wake>> wakes;
  bool observing = false;
};

Watchers& watchers() {
  static auto* w = new Watchers;  // never destroyed: world changes may come while the process exits
  return *w;
}

void world_changed() {
  auto& w = watchers();
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard lock(w.mutex);
    std::erase_if(w.wakes, [&](const std::weak_ptr<Wake>& weak) {
      auto wake = weak.lock();
      if (!wake) return true;
      wakes.push_back(std::move(wake));
      return false;
    });
  }
  for (auto& wake : wakes) wake->poke();
}

void watch_world(const std::shared_ptr<Wake>& wake) {
  auto& w = watchers();
  std::lock_guard lock(w.mutex);
  if (std::ranges::none_of(w.wakes, [&](const std::weak_ptr<Wake>& weak) { return weak.lock() == wake; })) {
    w.wakes.push_back(wake);
  }
  if (!w.observing) {
    w.observing = true;
    world::add_observer(world_changed);
  }
}

struct OutputEntry {
  std::shared_ptr<StreamOutput> output;
  OutputType type;
  std::shared_ptr<dispatch::Queue> queue;
};

class StreamImpl;

// The running streams, for stops by the platform.
struct Running {
  std::mutex mutex;
  std::vector<std::weak_ptr<StreamImpl>> streams;
};

Running& running() {
  static auto* r = new Running;  // never destroyed: stream threads may use it while the process exits
  return *r;
}

void run_stream(std::weak_ptr<StreamImpl> weak, std::shared_ptr<Wake> wake, std::uint64_t pacer);

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<const ContentFilter> filter, Configuration configuration,
             std::shared_ptr<StreamDelegate> delegate)
      : id_(g_next_id++), filter_(std::move(filter)), configuration_(std::move(configuration)),
        delegate_(std::move(delegate)) {
    detail::record_new(StreamRecord{.id = id_, .filter = filter_ ? *filter_ : ContentFilter{},
                                    .configuration = configuration_});
  }
  ~StreamImpl() override {
    detail::record_update(id_, [](StreamRecord& r) { r.running = false; });
    wake_->poke();
  }

  std::uint64_t id() const override { return id_; }

  std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                         std::shared_ptr<dispatch::Queue> queue) override {
    if (auto status = faults::check("capture_add_output")) return detail::fault_error(*status);
    {
      std::lock_guard lock(mutex_);
      outputs_.push_back({std::move(output), type, std::move(queue)});
    }
    detail::record_update(id_, [](StreamRecord& r) { ++r.outputs; });
    return std::nullopt;
  }

  void start_capture(StartHandler handler) override {
    detail::on_platform_thread([self = shared_from_this(), handler = std::move(handler)]() mutable {
      if (auto status = faults::check("capture_start")) return handler(detail::fault_error(*status));
      {
        std::lock_guard lock(self->mutex_);
        if (self->stop_requested_) {
          return handler(Error{std::string(STREAM_ERROR_DOMAIN), STOPPED_BEFORE_START});
        }
        if (self->running_) return handler(Error{std::string(STREAM_ERROR_DOMAIN), ALREADY_RUNNING});
        self->running_ = true;
        self->started_at_ = clock::now();
        // Before the thread runs: a stop it makes at once is recorded after the start.
        detail::record_update(self->id_, [](StreamRecord& r) {
          ++r.starts;
          r.running = true;
        });
      }
      if (!self->begin()) {
        {
          std::lock_guard lock(self->mutex_);
          self->running_ = false;
          detail::record_update(self->id_, [](StreamRecord& r) {
            --r.starts;
            r.running = false;
          });
        }
        return handler(Error{std::string(STREAM_ERROR_DOMAIN), FAILED_TO_START});
      }
      handler(std::nullopt);
    });
  }

  void stop_capture(StartHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
      end_pacing();
      detail::record_update(id_, [](StreamRecord& r) {
        ++r.stops;
        r.running = false;
      });
    }
    wake_->poke();
    if (handler) detail::on_platform_thread([handler = std::move(handler)]() mutable { handler(std::nullopt); });
  }

  // Applies from the stream's next deadline on.
  void update_configuration(Configuration configuration, StartHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      configuration_ = configuration;
      ++configuration_version_;
    }
    detail::record_update(id_, [&](StreamRecord& r) {
      r.configuration = configuration;
      ++r.updates;
    });
    if (handler) detail::on_platform_thread([handler = std::move(handler)]() mutable { handler(std::nullopt); });
  }

  // The platform stops the stream and tells its delegate.
  void platform_stop(std::optional<Error> error) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      end_pacing();
      detail::record_update(id_, [](StreamRecord& r) { r.running = false; });
    }
    wake_->poke();
    delegate_queue_->async([self = shared_from_this(), error = std::move(error)]() mutable {
      if (self->delegate_) self->delegate_->stream_did_stop_with_error(*self, error);
    });
  }

  bool is_running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // One look at the stream on the thread of start `pacer`: the callback that is due, if any.
  // Returns when to look again (sooner on a wake), or none once the stream has stopped or that
  // start is over.
  std::optional<clock::Instant> step(detail::FramePainter& painter, std::uint64_t pacer) {
    // A thread still ending after a stop finishes its look before a restart's thread begins one.
    std::lock_guard paced(step_mutex_);
    Configuration configuration;
    clock::Instant started_at;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      if (!running_ || pacer != pacer_) return std::nullopt;
      configuration = configuration_;
      started_at = started_at_;
      version = configuration_version_;
    }
    const auto now = clock::now();
    const auto period = interval(configuration);
    const auto k = knobs();
    if (filter_ && !first_done_) {
      if (k.frames == Frames::StopAtStart) {
        platform_stop(k.stop_error);
        return std::nullopt;
      }
      if (k.frames != Frames::NeverComplete) {
        const auto at = started_at + k.first_frame_delay;
        if (now < at) return at;
        first_done_ = true;
        return paint(painter, configuration, version,
                     k.first_frame_started ? FrameStatus::Started : FrameStatus::Complete, pacer, now, period);
      }
    } else if (filter_ && k.frames == Frames::Normal &&
               (world::generation() != generation_ || version != painted_version_)) {
      // Painting begins as long before the deadline as the last one took, so that the frame is
      // ready when it may go out.
      const auto begin_at = due_ - lead_;
      if (now < begin_at) return begin_at;
      return paint(painter, configuration, version, FrameStatus::Complete, pacer, now, period);
    }
    if (now < idle_at_) return idle_at_;
    deliver(FrameStatus::Idle, nullptr);
    idle_at_ = next_after(idle_at_, now, period);
    return idle_at_;
  }

  // Starts the thread of the current start, unless it has one; false when it cannot be started.
  bool begin() {
    std::uint64_t pacer = 0;
    {
      std::lock_guard lock(mutex_);
      if (threaded_ == pacer_) return true;
      pacer = threaded_ = pacer_;
    }
    {
      auto& r = running();
      std::lock_guard lock(r.mutex);
      std::erase_if(r.streams, [](const std::weak_ptr<StreamImpl>& s) { return s.expired(); });
      if (std::ranges::none_of(r.streams, [&](const std::weak_ptr<StreamImpl>& s) { return s.lock().get() == this; })) {
        r.streams.push_back(weak_from_this());
      }
    }
    watch_world(wake_);
    try {
      std::thread(run_stream, weak_from_this(), wake_, pacer).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      threaded_ = 0;
      return false;
    }
    return true;
  }

 private:
  // The configuration's minimum frame interval, never below the display's refresh.
  static clock::Duration interval(const Configuration& c) {
    const auto& t = c.minimum_frame_interval;
    if (!(t.flags & 1) || t.value <= 0 || t.timescale <= 0) return REFRESH;
    return std::max<clock::Duration>(REFRESH, std::chrono::nanoseconds(t.value * 1'000'000'000 / t.timescale));
  }

  // When the callback after one due at `due` and going out at `out` is due: an interval after
  // `due` if `out` is on time, else an interval after `out`.
  static clock::Instant next_after(clock::Instant due, clock::Instant out, clock::Duration period) {
    return (out <= due + ON_TIME ? due : out) + period;
  }

  // Paints a frame and delivers it no sooner than its deadline, an interval after the last
  // complete frame.
  std::optional<clock::Instant> paint(detail::FramePainter& painter, const Configuration& configuration,
                                      std::uint64_t version, FrameStatus status, std::uint64_t pacer,
                                      clock::Instant began, clock::Duration period) {
    // Read before the world is: a change while painting is painted again.
    generation_ = world::generation();
    painted_version_ = version;
    auto frame = painter.paint(*filter_, configuration);
    const auto painted = clock::now();
    lead_ = std::min<clock::Duration>(painted - began, period / 2);
    // When the frame goes out: when painted, or when woken at its deadline. Read before it goes,
    // since whoever receives it may move the clock.
    auto out = painted;
    if (painted < due_) {
      clock::sleep_until(due_);
      out = clock::now();
    }
    {
      std::lock_guard lock(mutex_);
      if (!running_ || pacer != pacer_) return std::nullopt;
    }
    deliver(status, std::move(frame));
    due_ = idle_at_ = next_after(due_, out, period);
    return idle_at_;
  }

  // Ends the current start: its thread stops at its next look. Called with mutex_ held.
  void end_pacing() {
    running_ = false;
    ++pacer_;
  }

  void deliver(FrameStatus status, std::shared_ptr<PixelBuffer> buffer) {
    SampleBuffer sample;
    sample.attachments = nlohmann::json::array(
        {nlohmann::json{{std::string(FRAME_INFO_STATUS), static_cast<std::int64_t>(status)}}});
    sample.image_buffer = std::move(buffer);
    std::vector<OutputEntry> outputs;
    {
      std::lock_guard lock(mutex_);
      outputs = outputs_;
    }
    for (auto& o : outputs) {
      o.queue->async([self = shared_from_this(), output = o.output, type = o.type, sample] {
        output->stream_did_output_sample_buffer(*self, sample, type);
      });
    }
    detail::record_update(id_, [&](StreamRecord& r) {
      if (status == FrameStatus::Complete || status == FrameStatus::Started) {
        ++r.complete_frames;
      } else {
        ++r.idle_frames;
      }
    });
  }

  const std::uint64_t id_;
  const std::shared_ptr<const ContentFilter> filter_;
  const std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
  std::mutex mutex_;
  Configuration configuration_;
  std::shared_ptr<StreamDelegate> delegate_;
  std::vector<OutputEntry> outputs_;
  bool running_ = false;
  bool stop_requested_ = false;
  std::uint64_t pacer_ = 1;     // the current start's mark
  std::uint64_t threaded_ = 0;  // the start whose thread was started last
  clock::Instant started_at_{};
  std::uint64_t configuration_version_ = 0;
  // Stops reach the delegate here, one at a time and in order.
  const std::shared_ptr<dispatch::Queue> delegate_queue_ = dispatch::queue_create("capture.stream.delegate");
  // The stream thread's own; one thread at a time holds step_mutex_.
  std::mutex step_mutex_;
  bool first_done_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t painted_version_ = 0;
  clock::Instant due_{};      // no complete frame delivered before
  clock::Instant idle_at_{};  // an idle callback then, unless a complete frame goes first
  clock::Duration lead_{};    // how long the last paint took, at most half an interval
};

// The body of a stream's thread: it keeps the last frame for the next one to start from, frees the
// buffers its frames no longer use after each look, and ends when the stream stops or is gone.
void run_stream(std::weak_ptr<StreamImpl> weak, std::shared_ptr<Wake> wake, std::uint64_t pacer) {
  detail::FramePainter painter;
  for (;;) {
    std::optional<clock::Instant> next;
    if (auto self = weak.lock()) next = self->step(painter, pacer);
    if (!next) return;
    painter.let_go_unused();
    std::unique_lock lock(wake->mutex);
    clock::wait_until(wake->cv, lock, *next, [&] { return wake->poked; });
    wake->poked = false;
  }
}

std::vector<std::shared_ptr<StreamImpl>> live_streams() {
  auto& r = running();
  std::lock_guard lock(r.mutex);
  std::vector<std::shared_ptr<StreamImpl>> out;
  std::erase_if(r.streams, [&](const std::weak_ptr<StreamImpl>& w) {
    auto s = w.lock();
    if (!s || !s->is_running()) return true;
    out.push_back(std::move(s));
    return false;
  });
  return out;
}

}  // namespace

std::shared_ptr<Stream> make_stream(std::shared_ptr<const ContentFilter> filter, Configuration configuration,
                                    std::shared_ptr<StreamDelegate> delegate) {
  return std::make_shared<StreamImpl>(std::move(filter), std::move(configuration), std::move(delegate));
}

void stop_streams(std::optional<Error> error) {
  for (auto& s : live_streams()) s->platform_stop(error);
}

}  // namespace platform::capture
