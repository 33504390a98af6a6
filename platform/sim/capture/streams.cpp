// Capture streams: one compositor thread paces every running stream and hands its samples to
// each output's serial queue.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/faults.h"
#include "state.h"

namespace platform::capture {
namespace {

// At most 30 frames a second; idle callbacks at the same pace when nothing changed.
constexpr auto FRAME_PERIOD = std::chrono::microseconds(33'334);
// What a start answers when the stream was stopped before it began.
constexpr std::int64_t STOPPED_BEFORE_START = -3808;

std::atomic<std::uint64_t> g_next_id{1};

struct OutputEntry {
  std::shared_ptr<StreamOutput> output;
  OutputType type;
  std::shared_ptr<dispatch::Queue> queue;
};

class StreamImpl;

struct Compositor {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::weak_ptr<StreamImpl>> streams;
  bool started = false;
  bool poked = false;
};

Compositor& compositor() {
  static auto* c = new Compositor;  // never destroyed: its thread runs until the process ends
  return *c;
}

void compositor_loop();

void register_running(const std::shared_ptr<StreamImpl>& stream) {
  auto& c = compositor();
  {
    std::lock_guard lock(c.mutex);
    std::erase_if(c.streams, [](const std::weak_ptr<StreamImpl>& s) { return s.expired(); });
    c.streams.push_back(stream);
    c.poked = true;
    if (!c.started) {
      c.started = true;
      std::thread(compositor_loop).detach();
    }
  }
  c.cv.notify_all();
}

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
        self->running_ = true;
        self->started_at_ = clock::now();
      }
      detail::record_update(self->id_, [](StreamRecord& r) {
        ++r.starts;
        r.running = true;
      });
      register_running(self);
      handler(std::nullopt);
    });
  }

  void stop_capture(StartHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
      running_ = false;
    }
    detail::record_update(id_, [](StreamRecord& r) {
      ++r.stops;
      r.running = false;
    });
    if (handler) detail::on_platform_thread([handler = std::move(handler)]() mutable { handler(std::nullopt); });
  }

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
      running_ = false;
    }
    detail::record_update(id_, [](StreamRecord& r) { r.running = false; });
    delegate_queue_->async([self = shared_from_this(), error = std::move(error)]() mutable {
      if (self->delegate_) self->delegate_->stream_did_stop_with_error(*self, error);
    });
  }

  bool running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

  // One pass of the compositor (its thread only).
  void tick() {
    Configuration configuration;
    clock::Instant started_at;
    std::uint64_t configuration_version = 0;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      configuration = configuration_;
      started_at = started_at_;
      configuration_version = configuration_version_;
    }
    const auto now = clock::now();
    if (last_callback_ && now < *last_callback_ + interval(configuration)) return;
    const auto k = knobs();
    if (!filter_) return deliver(FrameStatus::Idle, nullptr, now);
    auto status = FrameStatus::Complete;
    if (!first_done_) {
      if (k.frames == Frames::StopAtStart) return platform_stop(k.stop_error);
      if (k.frames == Frames::NeverComplete) return deliver(FrameStatus::Idle, nullptr, now);
      if (now < started_at + k.first_frame_delay) return;
      first_done_ = true;
      if (k.first_frame_started) status = FrameStatus::Started;
    } else if (k.frames != Frames::Normal) {
      return deliver(FrameStatus::Idle, nullptr, now);
    } else if (world::generation() == generation_ && configuration_version == painted_version_) {
      return deliver(FrameStatus::Idle, nullptr, now);
    }
    generation_ = world::generation();
    painted_version_ = configuration_version;
    deliver(status, detail::make_frame(*filter_, configuration), now);
  }

 private:
  // The configuration's minimum frame interval; zero when it is not a valid positive time.
  static clock::Duration interval(const Configuration& c) {
    const auto& t = c.minimum_frame_interval;
    if (!(t.flags & 1) || t.value <= 0 || t.timescale <= 0) return clock::Duration::zero();
    return std::chrono::nanoseconds(t.value * 1'000'000'000 / t.timescale);
  }

  void deliver(FrameStatus status, std::shared_ptr<PixelBuffer> buffer, clock::Instant now) {
    last_callback_ = now;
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
  std::mutex mutex_;
  Configuration configuration_;
  std::shared_ptr<StreamDelegate> delegate_;
  std::vector<OutputEntry> outputs_;
  bool running_ = false;
  bool stop_requested_ = false;
  clock::Instant started_at_{};
  std::uint64_t configuration_version_ = 0;
  // Stops reach the delegate here, one at a time and in order.
  const std::shared_ptr<dispatch::Queue> delegate_queue_ = dispatch::queue_create("capture.stream.delegate");
  // The compositor's own.
  bool first_done_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t painted_version_ = 0;
  std::optional<clock::Instant> last_callback_{};
};

std::vector<std::shared_ptr<StreamImpl>> live_streams() {
  auto& c = compositor();
  std::lock_guard lock(c.mutex);
  std::vector<std::shared_ptr<StreamImpl>> out;
  std::erase_if(c.streams, [&](const std::weak_ptr<StreamImpl>& w) {
    auto s = w.lock();
    if (!s || !s->running()) return true;
    out.push_back(std::move(s));
    return false;
  });
  return out;
}

void compositor_loop() {
  auto& c = compositor();
  for (;;) {
    {
      std::unique_lock lock(c.mutex);
      c.cv.wait_for(lock, FRAME_PERIOD, [&] { return c.poked; });
      c.poked = false;
    }
    for (auto& s : live_streams()) s->tick();
  }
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
