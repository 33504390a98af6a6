#include "macos/stream/encode.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.h"

namespace macos::stream::encode {
namespace {

namespace video = platform::video;
namespace capture = platform::capture;

constexpr int OUTPUT_WAIT_SECONDS = 2;

void say(std::string_view line) { fmt::print(stderr, "viewer encoder: {}\n", line); }

void deliver(Sink& sink, Output output) {
  {
    std::lock_guard lock(sink.mutex);
    sink.output = std::move(output);
  }
  sink.ready.notify_all();
}

bool not_sync(const std::optional<nlohmann::json>& attachments) {
  if (!attachments || !attachments->is_array() || attachments->empty()) return false;
  const auto& first = (*attachments)[0];
  if (!first.is_object()) return false;
  const auto it = first.find(std::string(video::NOT_SYNC));
  return it != first.end() && it->is_boolean() && it->get<bool>();
}

// The access unit of a sample, or none when any part of it cannot be read.
std::optional<Output::Frame> frame_of(const video::SampleBuffer& sample, bool rewrite) {
  const bool key = !not_sync(sample.attachments);
  if (!sample.data_buffer || !sample.format_description) return std::nullopt;
  annexb::Bytes data(video::data_length(*sample.data_buffer));
  if (video::copy_data_bytes(*sample.data_buffer, 0, data.size(), data.data()) != 0) return std::nullopt;
  const auto first = parameter_set(*sample.format_description, 0);
  if (!first) return std::nullopt;
  std::vector<annexb::Bytes> sets;
  if (key) {
    sets.push_back(first->bytes);
    for (std::size_t i = 1; i < first->count; ++i) {
      auto set = parameter_set(*sample.format_description, i);
      if (!set) return std::nullopt;
      sets.push_back(std::move(set->bytes));
    }
    if (rewrite) {
      if (auto rewritten = annexb::without_reordering(sets[0])) sets[0] = std::move(*rewritten);
    }
  }
  auto bytes = annexb::from_length_prefixed(data, static_cast<std::size_t>(first->nal_unit_header_length), sets);
  if (!bytes) return std::nullopt;
  return Output::Frame{std::move(*bytes), key};
}

struct Property {
  std::string_view key;
  video::Value value;
  bool required_low_latency;
  bool required_real_time;
  std::string_view label;
};

}  // namespace

std::string_view name(Rate rate) { return rate == Rate::LowLatency ? "LowLatency" : "RealTime"; }

void emitted(void* reference, void*, int status, std::uint32_t info_flags, const video::SampleBuffer* sample) {
  if (!reference) return;
  auto& sink = *static_cast<Sink*>(reference);
  if (status != 0) return deliver(sink, Output{Output::Failed{fmt::format("encoder callback status {}", status)}});
  if (!sample || (info_flags & video::INFO_FRAME_DROPPED)) return deliver(sink, Output{Output::Dropped{}});
  bool rewrite = false;
  {
    std::lock_guard lock(sink.mutex);
    rewrite = sink.rewrite;
  }
  auto frame = frame_of(*sample, rewrite);
  if (!frame) return deliver(sink, Output{Output::Failed{"Encoded sample is unreadable"}});
  deliver(sink, Output{std::move(*frame)});
}

std::optional<ParameterSet> parameter_set(const video::FormatDescription& description, std::size_t index) {
  video::ParameterSet set;
  if (video::h264_parameter_set_at_index(description, index, set) != 0 || !set.bytes ||
      set.nal_unit_header_length < 0) {
    return std::nullopt;
  }
  return ParameterSet{annexb::Bytes(set.bytes, set.bytes + set.size), set.count, set.nal_unit_header_length};
}

Result<Encoder> Encoder::create(std::uint32_t width, std::uint32_t height, std::uint32_t bit_rate,
                                std::uint32_t frame_rate) {
  auto low = open(width, height, bit_rate, frame_rate, Rate::LowLatency);
  if (low) {
    auto checked = low->check(width, height);
    if (checked) return low;
    low = std::unexpected(std::move(checked.error()));  // the encoder that failed is dropped here
  }
  say(fmt::format("low-latency rate control unavailable, falling back to RealTime: {}", low.error()));
  auto real = open(width, height, bit_rate, frame_rate, Rate::RealTime);
  if (!real) return real;
  if (auto checked = real->check(width, height); !checked) return std::unexpected(std::move(checked.error()));
  return real;
}

Result<Encoder> Encoder::open(std::uint32_t width, std::uint32_t height, std::uint32_t bit_rate,
                              std::uint32_t frame_rate, Rate rate) {
  video::Value spec = {{std::string(video::SPEC_HARDWARE_ACCELERATED), true}};
  if (rate == Rate::LowLatency) spec[std::string(video::SPEC_LOW_LATENCY_RATE_CONTROL)] = true;

  Encoder encoder;
  encoder.rate_ = rate;
  encoder.sink_ = std::make_unique<Sink>();
  encoder.sink_->rewrite = rate == Rate::RealTime;
  auto created = video::create_compression_session(static_cast<std::int32_t>(width), static_cast<std::int32_t>(height),
                                                   video::CODEC_H264, spec, std::nullopt, emitted, encoder.sink_.get());
  if (created.status != 0 || !created.session) {
    return fail(error::Code::Unsupported,
                fmt::format("VideoToolbox H.264 {} session creation failed: {}", encode::name(rate), created.status));
  }
  encoder.session_ = std::move(created.session);

  const bool low = rate == Rate::LowLatency;
  const auto clamp32 = [](std::uint32_t v) {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
  };
  const std::string bt709(video::ITU_R_709_2);
  const Property properties[] = {
      {video::PROFILE_LEVEL, std::string(video::PROFILE_H264_MAIN_4_2), true, true, "Main 4.2 profile"},
      {video::ALLOW_FRAME_REORDERING, false, true, true, "frame reordering off"},
      {video::REAL_TIME, true, false, true, "RealTime"},
      {video::MAX_KEY_FRAME_INTERVAL, std::numeric_limits<std::int32_t>::max(), false, true, "key frame interval"},
      {video::MAX_KEY_FRAME_INTERVAL_DURATION, 86400.0, false, true, "key frame interval duration"},
      {video::AVERAGE_BIT_RATE, clamp32(bit_rate), false, false, ""},
      {video::EXPECTED_FRAME_RATE, clamp32(frame_rate), false, false, ""},
      {video::COLOR_PRIMARIES, bt709, false, false, ""},
      {video::TRANSFER_FUNCTION, bt709, false, false, ""},
      {video::YCBCR_MATRIX, bt709, false, false, ""},
      {video::PIXEL_TRANSFER_PROPERTIES,
       video::Value{{std::string(video::SCALING_MODE), std::string(video::SCALING_MODE_LETTERBOX)}}, false, false, ""},
  };
  for (const auto& p : properties) {
    const int status = encoder.session_->set_property(p.key, p.value);
    if (status == 0) continue;
    if (low ? p.required_low_latency : p.required_real_time) {
      // The encoder goes with its session as it leaves.
      return fail(error::Code::Unsupported,
                  fmt::format("VideoToolbox {} session refused {}: {}", encode::name(rate), p.label, status));
    }
    say(fmt::format("{} session refused {}: {}", encode::name(rate), p.key, status));
  }

  if (const int status = encoder.session_->prepare_to_encode_frames(); status != 0) {
    say(fmt::format("prepare to encode returned {}", status));
  }
  video::Value id;
  encoder.name_ = encoder.session_->copy_property(video::ENCODER_ID, id) == 0 && id.is_string()
                      ? id.get<std::string>()
                      : "unknown encoder";
  return encoder;
}

Result<void> Encoder::check(std::uint32_t width, std::uint32_t height) {
  auto [status, buffer] = capture::create_pixel_buffer(
      width, height, capture::PIXEL_FORMAT_420V, nlohmann::json{{"IOSurfaceProperties", nlohmann::json::object()}});
  if (status != 0 || !buffer) {
    return fail(error::Code::Internal, fmt::format("Encode check frame creation failed: {}", status));
  }
  if (buffer->lock_base_address(false) != 0) {
    return fail(error::Code::Internal, "Encode check frame could not be locked");
  }
  // Black in video range: luma 16, chroma 128, over every byte of each plane's rows.
  const std::size_t planes = std::max<std::size_t>(1, buffer->plane_count());
  for (std::size_t p = 0; p < planes; ++p) {
    if (std::uint8_t* bytes = buffer->writable_base_address_of_plane(p)) {
      std::fill_n(bytes, buffer->bytes_per_row_of_plane(p) * buffer->height_of_plane(p), p == 0 ? 16 : 128);
    }
  }
  buffer->unlock_base_address(false);

  auto output = encode(std::move(buffer), 0, true);
  if (!output) return std::unexpected(std::move(output.error()));
  if (const auto* frame = std::get_if<Output::Frame>(&output->value)) {
    if (!frame->key) {
      return fail(error::Code::Unsupported, fmt::format("{} answered a forced key frame with a delta frame", name_));
    }
    say(fmt::format("{} ({}) passed the encode check at {}x{}", name_, encode::name(rate_), width, height));
    return {};
  }
  if (const auto* failed = std::get_if<Output::Failed>(&output->value)) {
    return fail(error::Code::Unsupported, fmt::format("{} failed the encode check: {}", name_, failed->message));
  }
  return fail(error::Code::Unsupported, fmt::format("{} dropped the encode check frame", name_));
}

Result<Output> Encoder::encode(std::shared_ptr<capture::PixelBuffer> buffer, std::uint64_t pts_us, bool force_key) {
  {
    std::lock_guard lock(sink_->mutex);
    sink_->output.reset();  // a late output of an earlier frame
  }
  std::optional<video::Value> properties;
  if (force_key) properties = video::Value{{std::string(video::FORCE_KEY_FRAME), true}};
  const video::Time pts{static_cast<std::int64_t>(pts_us), video::TIME_SCALE_MICROSECONDS, video::TIME_VALID, 0};
  const int status = session_->encode_frame(std::move(buffer), pts, video::Time{}, properties, nullptr, nullptr);
  if (status != 0) return Output{Output::Failed{fmt::format("encode submit returned {}", status)}};

  const auto deadline = platform::clock::now() + std::chrono::seconds(OUTPUT_WAIT_SECONDS);
  std::unique_lock lock(sink_->mutex);
  if (!platform::clock::wait_until(sink_->ready, lock, deadline, [&] { return sink_->output.has_value(); })) {
    return fail(error::Code::Unsupported,
                fmt::format("{} produced no output within {} s", name_, OUTPUT_WAIT_SECONDS));
  }
  Output output = std::move(*sink_->output);
  sink_->output.reset();
  return output;
}

Encoder& Encoder::operator=(Encoder&& other) noexcept {
  if (this != &other) {
    drop();
    name_ = std::move(other.name_);
    session_ = std::move(other.session_);
    sink_ = std::move(other.sink_);
    rate_ = other.rate_;
  }
  return *this;
}

Encoder::~Encoder() { drop(); }

void Encoder::drop() {
  // No callback runs once the session is invalidated, so the Sink can go after it.
  if (session_) session_->invalidate();
  session_.reset();
  sink_.reset();
}

}  // namespace macos::stream::encode
