// The simulated compression session: a software H.264 encoder behind the platform's session
// calls, with its output handed to the callback on a thread of the session's own.
#include <wels/codec_api.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "encoder_params.h"
#include "picture.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/video.h"
#include "sps.h"

namespace platform::video {
namespace {

std::mutex g_mutex;
Knobs g_knobs;
std::vector<SessionRecord> g_records;
std::uint64_t g_next_id = 1;

void record(std::uint64_t id, const auto& update) {
  std::lock_guard lock(g_mutex);
  for (auto& r : g_records) {
    if (r.id == id) update(r);
  }
}

struct Pending {
  int status = 0;
  std::uint32_t flags = 0;
  void* frame_reference = nullptr;
  std::optional<SampleBuffer> sample{};
  clock::Duration delay{};
};

void put_length(std::vector<std::uint8_t>& out, std::size_t n, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

class Session final : public CompressionSession {
 public:
  Session(std::uint64_t id, int width, int height, bool low_latency, OutputCallback callback, void* reference)
      : id_(id), low_latency_(low_latency), callback_(callback), reference_(reference) {
    picture_.width = width;
    picture_.height = height;
  }

  ~Session() override { invalidate(); }

  // Separate from the constructor so that a thread that cannot start fails the creation.
  bool start() {
    try {
      thread_ = std::thread([this] { deliver(); });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  int set_property(std::string_view key, const Value& value) override {
    if (invalid_) return INVALID_SESSION;
    const auto k = knobs();
    if (auto it = k.refused_properties.find(std::string(key)); it != k.refused_properties.end()) return it->second;
    if (key == ENCODER_ID) return PROPERTY_NOT_SUPPORTED;
    if (key == AVERAGE_BIT_RATE && value.is_number_integer()) bit_rate_ = value.get<int>();
    if (key == EXPECTED_FRAME_RATE && value.is_number()) frame_rate_ = value.get<double>();
    record(id_, [&](SessionRecord& r) { r.properties.emplace_back(std::string(key), value); });
    return 0;
  }

  int copy_property(std::string_view key, Value& out) override {
    if (invalid_) return INVALID_SESSION;
    if (key != ENCODER_ID) return PROPERTY_NOT_SUPPORTED;
    if (auto status = faults::check("video_encoder_id")) return *status;
    out = knobs().encoder_id;
    return 0;
  }

  int prepare_to_encode_frames() override {
    if (invalid_) return INVALID_SESSION;
    if (auto status = faults::check("video_prepare")) return *status;
    if (!open_encoder()) return PARAMETER_ERROR;
    record(id_, [](SessionRecord& r) { r.prepared = true; });
    return 0;
  }

  int encode_frame(std::shared_ptr<PixelBuffer> image, Time, Time, const std::optional<Value>& frame_properties,
                   void* frame_reference, std::uint32_t* info_flags_out) override {
    if (invalid_) return INVALID_SESSION;
    if (auto status = faults::check("video_encode_frame")) return *status;
    if (!image || image->pixel_format_type() != capture::PIXEL_FORMAT_420V) return BAD_DATA;
    if (!open_encoder()) return PARAMETER_ERROR;
    if (image->lock_base_address(true) != 0) return BAD_DATA;
    // Unlocked only once the library has read the picture, whose luma may be the buffer's own.
    struct Unlock {
      PixelBuffer& buffer;
      ~Unlock() { buffer.unlock_base_address(true); }
    } unlock{*image};
    if (!detail::letterbox(*image, picture_)) return BAD_DATA;

    const bool forced = frame_properties && frame_properties->is_object() &&
                        frame_properties->value(std::string(FORCE_KEY_FRAME), false);
    const auto k = knobs();
    if (k.drop_frames || k.no_sample) {
      // A frame that gives no sample never reaches the library, so no later frame refers to it.
      record(id_, [&](SessionRecord& r) {
        ++r.frames;
        if (forced) ++r.forced_keys;
      });
      if (info_flags_out) *info_flags_out = INFO_ASYNCHRONOUS;
      queue(Pending{0, k.drop_frames ? INFO_FRAME_DROPPED : 0, frame_reference, std::nullopt, k.output_delay});
      return 0;
    }
    if (forced) encoder_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = picture_.width;
    pic.iPicHeight = picture_.height;
    pic.iStride[0] = picture_.luma ? picture_.luma_stride : picture_.width;
    pic.iStride[1] = pic.iStride[2] = picture_.width / 2;
    pic.pData[0] = picture_.luma ? const_cast<std::uint8_t*>(picture_.luma) : picture_.y.data();
    pic.pData[1] = picture_.u.data();
    pic.pData[2] = picture_.v.data();
    pic.uiTimeStamp = static_cast<long long>(frames_++ * 1000 / std::max(1.0, frame_rate_));
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != 0) return BAD_DATA;
    record(id_, [&](SessionRecord& r) {
      ++r.frames;
      if (forced) ++r.forced_keys;
    });
    if (info_flags_out) *info_flags_out = INFO_ASYNCHRONOUS;

    Pending out{0, 0, frame_reference, std::nullopt, k.output_delay};
    if (info.eFrameType == videoFrameTypeSkip) {
      out.flags = INFO_FRAME_DROPPED;
    } else {
      out.sample = sample_of(info, forced && k.forced_key_as_delta, k.nal_unit_header_length);
    }
    queue(std::move(out));
    return 0;
  }

  void queue(Pending out) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(out));
    }
    wake_.notify_all();
  }

  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return;
      invalid_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    {
      std::lock_guard lock(mutex_);  // a delivery between its check and its wait still sees the flag
    }
    delay_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
    record(id_, [](SessionRecord& r) { r.invalidated = true; });
  }

 private:
  bool open_encoder() {
    if (encoder_) return true;
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) {
      encoder_ = nullptr;
      return false;
    }
    // The library writes warnings to standard error by default; callers' lines must stay exact.
    int quiet = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    detail::encoder_params(*encoder_, p, picture_.width, picture_.height, bit_rate_, frame_rate_);
    if (encoder_->InitializeExt(&p) != 0) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      return false;
    }
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    return true;
  }

  SampleBuffer sample_of(const SFrameBSInfo& info, bool key_as_delta, int length_size) {
    std::vector<std::vector<std::uint8_t>> units;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const auto& layer = info.sLayerInfo[l];
      const std::uint8_t* at = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const int len = layer.pNalLengthInByte[n];
        const int code = len >= 4 && at[2] == 1 ? 3 : 4;  // start codes of 3 or 4 bytes
        std::vector<std::uint8_t> unit(at + std::min(code, len), at + len);
        at += len;
        if (unit.empty()) continue;
        const int type = unit[0] & 0x1F;
        if (type == 7) {
          sps_ = low_latency_ ? unit : detail::without_bitstream_restriction(unit);
        } else if (type == 8) {
          pps_ = std::move(unit);
        } else {
          units.push_back(std::move(unit));
        }
      }
    }
    // A shorter length field only where every unit fits it.
    for (const auto& u : units) {
      if (length_size < 4 && u.size() >= (std::size_t{1} << (8 * length_size))) length_size = 4;
    }
    auto data = std::make_shared<BlockBuffer>();
    for (const auto& u : units) {
      put_length(data->bytes, u.size(), length_size);
      data->bytes.insert(data->bytes.end(), u.begin(), u.end());
    }
    const bool key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    auto description = std::make_shared<FormatDescription>();
    description->parameter_sets = {sps_, pps_};
    description->nal_unit_header_length = length_size;
    SampleBuffer sample;
    sample.attachments = nlohmann::json::array({nlohmann::json{{std::string(NOT_SYNC), !key || key_as_delta}}});
    sample.data_buffer = std::move(data);
    sample.format_description = std::move(description);
    return sample;
  }

  void deliver() {
    for (;;) {
      Pending out;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return invalid_ || !queue_.empty(); });
        if (invalid_) return;
        out = std::move(queue_.front());
        queue_.pop_front();
      }
      if (out.delay > clock::Duration::zero()) {
        std::unique_lock lock(mutex_);
        const auto until = clock::now() + out.delay;
        if (clock::wait_until(delay_, lock, until, [&] { return invalid_; })) return;
      }
      if (auto status = faults::check("video_output")) out.status = *status;
      if (out.status != 0) out.sample.reset();
      {
        std::lock_guard lock(mutex_);
        if (invalid_) return;
      }
      callback_(reference_, out.frame_reference, out.status, out.flags, out.sample ? &*out.sample : nullptr);
      record(id_, [](SessionRecord& r) { ++r.outputs; });
    }
  }

  std::uint64_t id_;
  bool low_latency_;
  OutputCallback callback_;
  void* reference_;
  detail::I420 picture_;
  ISVCEncoder* encoder_ = nullptr;
  int bit_rate_ = 5'000'000;
  double frame_rate_ = 30;
  std::uint64_t frames_ = 0;
  std::vector<std::uint8_t> sps_, pps_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable_any delay_;
  std::deque<Pending> queue_;
  bool invalid_ = false;
  std::thread thread_;
};

}  // namespace

Created create_compression_session(std::int32_t width, std::int32_t height, std::uint32_t codec,
                                   const Value& encoder_specification, const std::optional<Value>&,
                                   OutputCallback callback, void* reference) {
  if (auto status = faults::check("video_session_create")) return {*status, nullptr};
  if (codec != CODEC_H264 || width < 2 || height < 2 || width % 2 || height % 2 || !callback) {
    return {PARAMETER_ERROR, nullptr};
  }
  const bool low_latency = encoder_specification.is_object() &&
                           encoder_specification.value(std::string(SPEC_LOW_LATENCY_RATE_CONTROL), false);
  if (low_latency && !knobs().low_latency_available) return {ENCODER_UNAVAILABLE, nullptr};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(g_mutex);
    id = g_next_id++;
    g_records.push_back(SessionRecord{id, width, height, encoder_specification, {}, low_latency});
  }
  auto session = std::make_shared<Session>(id, width, height, low_latency, callback, reference);
  if (!session->start()) return {ENCODER_UNAVAILABLE, nullptr};
  return {0, std::move(session)};
}

void set_knobs(Knobs k) {
  std::lock_guard lock(g_mutex);
  g_knobs = std::move(k);
}

Knobs knobs() {
  std::lock_guard lock(g_mutex);
  return g_knobs;
}

std::vector<SessionRecord> sessions() {
  std::lock_guard lock(g_mutex);
  return g_records;
}

void reset() {
  std::lock_guard lock(g_mutex);
  g_knobs = Knobs{};
  g_records.clear();
}

}  // namespace platform::video
