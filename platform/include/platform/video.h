// Video compression in the manner of the host platform: H.264 compression sessions that take
// pixel buffers and hand each compressed frame to an output callback as a sample buffer (length-
// prefixed NAL units, a format description holding the parameter sets, sample attachments).
//
// The simulated session encodes with a software H.264 encoder: Main profile level 4.2, CABAC, no
// frame reordering, key frames only on the first frame and when forced, BT.709 colour in the VUI.
// It takes '420v' buffers of any size and letterboxes them into the session size with black bars.
// Each frame is encoded during encode_frame and delivered exactly once, later, on the session's
// own callback thread. invalidate() joins that thread: no callback runs after it.
//
// The sequence parameter set depends on the encoder specification: with low-latency rate control
// it is the library's own (its VUI carries a bitstream restriction); without, the VUI stops
// before the bitstream restriction, as some hardware encoders write it.
//
// Fault names (platform/faults.h): "video_session_create" (its status is the creation status),
// "video_prepare", "video_encode_frame" (submit status), "video_output" (checked on the callback
// thread before each delivery: fail gives that callback status),
// "video_encoder_id" (copy_property of ENCODER_ID fails), "video_block_copy" (copy_data_bytes
// fails), "video_parameter_set" (h264_parameter_set_at_index fails). Other answers are knobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/capture.h"

namespace platform::video {

using Value = nlohmann::json;  // property values: booleans, 32-bit integers, doubles, strings, dictionaries
using Time = capture::Time;
using PixelBuffer = capture::PixelBuffer;

inline constexpr std::uint32_t CODEC_H264 = 0x61766331;  // 'avc1'
inline constexpr std::int32_t TIME_SCALE_MICROSECONDS = 1'000'000;
inline constexpr std::uint32_t TIME_VALID = 1;

// Statuses the platform answers with.
inline constexpr int PARAMETER_ERROR = -12902;
inline constexpr int PROPERTY_NOT_SUPPORTED = -12900;
inline constexpr int ENCODER_UNAVAILABLE = -12908;  // creation refused: low latency unavailable
inline constexpr int INVALID_SESSION = -12903;
inline constexpr int BAD_DATA = -12909;             // a pixel buffer the session cannot read
inline constexpr int BLOCK_BUFFER_BAD_OFFSET = -12703;
inline constexpr int PARAMETER_SET_OUT_OF_RANGE = -12710;

// Info flags of an output callback.
inline constexpr std::uint32_t INFO_ASYNCHRONOUS = 1;
inline constexpr std::uint32_t INFO_FRAME_DROPPED = 2;

// Encoder specification keys.
inline constexpr std::string_view SPEC_HARDWARE_ACCELERATED = "EnableHardwareAcceleratedVideoEncoder";
inline constexpr std::string_view SPEC_LOW_LATENCY_RATE_CONTROL = "EnableLowLatencyRateControl";

// Session property keys (their own text) and values.
inline constexpr std::string_view PROFILE_LEVEL = "ProfileLevel";
inline constexpr std::string_view ALLOW_FRAME_REORDERING = "AllowFrameReordering";
inline constexpr std::string_view REAL_TIME = "RealTime";
inline constexpr std::string_view MAX_KEY_FRAME_INTERVAL = "MaxKeyFrameInterval";
inline constexpr std::string_view MAX_KEY_FRAME_INTERVAL_DURATION = "MaxKeyFrameIntervalDuration";
inline constexpr std::string_view AVERAGE_BIT_RATE = "AverageBitRate";
inline constexpr std::string_view EXPECTED_FRAME_RATE = "ExpectedFrameRate";
inline constexpr std::string_view COLOR_PRIMARIES = "ColorPrimaries";
inline constexpr std::string_view TRANSFER_FUNCTION = "TransferFunction";
inline constexpr std::string_view YCBCR_MATRIX = "YCbCrMatrix";
inline constexpr std::string_view PIXEL_TRANSFER_PROPERTIES = "PixelTransferProperties";
inline constexpr std::string_view ENCODER_ID = "EncoderID";  // read only

inline constexpr std::string_view PROFILE_H264_MAIN_4_2 = "H264_Main_4_2";
inline constexpr std::string_view ITU_R_709_2 = "ITU_R_709_2";
inline constexpr std::string_view SCALING_MODE = "ScalingMode";
inline constexpr std::string_view SCALING_MODE_LETTERBOX = "Letterbox";

// Frame option key: a key frame is forced when it holds true.
inline constexpr std::string_view FORCE_KEY_FRAME = "ForceKeyFrame";
// Sample attachment key: true on a frame that is not a sync sample.
inline constexpr std::string_view NOT_SYNC = "NotSync";

// ---- compressed samples ----

struct BlockBuffer {
  std::vector<std::uint8_t> bytes{};
};

std::size_t data_length(const BlockBuffer& buffer);
// Copies `length` bytes from `offset`: 0, or a failure status.
int copy_data_bytes(const BlockBuffer& buffer, std::size_t offset, std::size_t length, std::uint8_t* destination);

struct FormatDescription {
  std::vector<std::vector<std::uint8_t>> parameter_sets{};  // SPS, then PPS; NAL units without start codes
  int nal_unit_header_length = 4;                           // bytes of each length prefix of the data
};

struct ParameterSet {
  const std::uint8_t* bytes = nullptr;  // valid while the format description lives
  std::size_t size = 0;
  std::size_t count = 0;                // parameter sets in the description
  int nal_unit_header_length = 0;
};

// The parameter set at `index`: 0, or a failure status.
int h264_parameter_set_at_index(const FormatDescription& description, std::size_t index, ParameterSet& out);

struct SampleBuffer {
  std::optional<nlohmann::json> attachments{};  // an array whose first dictionary may hold NOT_SYNC
  std::shared_ptr<const BlockBuffer> data_buffer{};
  std::shared_ptr<const FormatDescription> format_description{};
};

// The output callback: the reference given at creation, the frame's own reference, the status,
// the info flags and the sample (null when there is none).
using OutputCallback = void (*)(void* reference, void* frame_reference, int status, std::uint32_t info_flags,
                                const SampleBuffer* sample);

// ---- sessions ----

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  // 0, or the refusal's status.
  virtual int set_property(std::string_view key, const Value& value) = 0;
  virtual int copy_property(std::string_view key, Value& out) = 0;
  virtual int prepare_to_encode_frames() = 0;
  // Encodes one frame; its output follows on the callback thread. `frame_properties` may hold
  // FORCE_KEY_FRAME. 0, or the status of a refused submit (no callback then).
  virtual int encode_frame(std::shared_ptr<PixelBuffer> image, Time presentation, Time duration,
                           const std::optional<Value>& frame_properties, void* frame_reference,
                           std::uint32_t* info_flags_out) = 0;
  // Stops the session; outputs not yet delivered are dropped and no callback follows.
  virtual void invalidate() = 0;
};

struct Created {
  int status = 0;
  std::shared_ptr<CompressionSession> session{};  // null unless status is 0
};

Created create_compression_session(std::int32_t width, std::int32_t height, std::uint32_t codec,
                                   const Value& encoder_specification, const std::optional<Value>& source_attributes,
                                   OutputCallback callback, void* reference);

// ---- knobs and records of the simulated desktop (tests) ----

struct Knobs {
  bool low_latency_available = true;       // false: a low-latency specification is refused at creation
  std::map<std::string, int> refused_properties{};  // key: the status set_property answers
  int nal_unit_header_length = 4;          // 1, 2 or 4 (units too long for the size are left at 4)
  std::string encoder_id = "sim.video.h264";
  bool drop_frames = false;                // every frame answers INFO_FRAME_DROPPED with no sample,
                                           // unseen by the encoder (no later frame refers to it)
  bool no_sample = false;                  // every frame answers status 0 with no sample (also unseen)
  bool forced_key_as_delta = false;        // a forced key frame is marked NotSync
  clock::Duration output_delay{};          // each output waits this long on platform::clock
                                           // (read at submission; invalidate() cuts it short)
};

void set_knobs(Knobs knobs);
Knobs knobs();

struct SessionRecord {
  std::uint64_t id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Value specification{};
  std::vector<std::pair<std::string, Value>> properties{};  // accepted, in the order set
  bool low_latency = false;
  bool prepared = false;
  std::uint64_t frames = 0;        // frames submitted
  std::uint64_t forced_keys = 0;
  std::uint64_t outputs = 0;       // callbacks made
  bool invalidated = false;
};

std::vector<SessionRecord> sessions();
// Knobs back to their defaults and records emptied.
void reset();

}  // namespace platform::video
