// Screen capture in the manner of the host platform: shareable content, content filters, stream
// configurations, streams with their outputs and delegates, one-shot images, sample buffers and
// pixel buffers.
//
// Completion handlers run on platform threads, never on the caller's; a handler that the
// platform drops without calling is destroyed uncalled. Sample buffers arrive on the serial
// queue given with the output; a stream's stop by the platform arrives on the stream's delegate
// queue, a serial queue of its own.
//
// Stream frames: a complete frame when the world or the stream's configuration changed since the
// last complete one, idle callbacks otherwise (one an interval). Each stream keeps its own pace:
// complete frames never closer together than the configuration's minimum frame interval nor
// faster than the display's refresh (60 a second), on platform::clock; a change goes out as soon
// as that allows, so content that changes 60 times a second gives 60 frames a second, and a
// configuration update from the stream's next deadline on. A '420v' configuration gets
// video-range BT.709 frames with the content scaled to fit, aspect kept, black bars around it (or
// drawn into destination_rect when one is set); a window's content follows the window's current
// size.
//
// What is painted: the pattern of the simulated desktop (window n paints its window-local point
// (px, py) as R = floor(px) mod 256, G = floor(py) mod 256, B = n mod 256, A = 255; desktop
// elements and bare desktop (32, 32, 32, 255); no cursor). Output pixel (i, j) shows the point
// ((i + 0.5) / s, (j + 0.5) / s) from the source rectangle's origin, s being the filter's scale.
//
// Fault names (platform/faults.h): "capture_content" (shareable content), "capture_add_output",
// "capture_start", "capture_image" (one-shot images). A failing call answers an Error whose code
// is the fault's status, in the domain of Knobs::error_domain; slow and never delay or withhold
// the answer. Other awkward answers are knobs (set_knobs).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/types.h"

namespace platform::capture {

inline constexpr std::string_view STREAM_ERROR_DOMAIN = "SCStreamErrorDomain";
// The key of a sample's first attachment dictionary that holds its FrameStatus.
inline constexpr std::string_view FRAME_INFO_STATUS = "SCStreamFrameInfoStatus";

// Four-character pixel format codes.
inline constexpr std::uint32_t PIXEL_FORMAT_BGRA = 0x42475241;  // 'BGRA'
inline constexpr std::uint32_t PIXEL_FORMAT_420V = 0x34323076;  // '420v'

enum class FrameStatus : std::int64_t { Complete = 0, Idle = 1, Blank = 2, Suspended = 3, Started = 4, Stopped = 5 };

// The platform's error: a domain and a signed code.
struct Error {
  std::string domain{};
  std::int64_t code = 0;
  friend bool operator==(const Error&, const Error&) = default;
};

// ---- shareable content ----

struct Window {
  WindowNumber window_id = 0;
  std::optional<pid_t> owning_pid{};  // the owning application's process, none for a system window
  bool on_screen = false;
  int layer = 0;
  Rect frame{};  // points, global; equal to the window list's bounds
  std::string title{};
  friend bool operator==(const Window&, const Window&) = default;
};

struct Display {
  DisplayId display_id = 0;
  std::int64_t width = 0;   // points
  std::int64_t height = 0;  // points
  Rect frame{};               // points, global
  friend bool operator==(const Display&, const Display&) = default;
};

struct Application {
  pid_t process_id = 0;
  std::string bundle_identifier{};
  std::string application_name{};
  friend bool operator==(const Application&, const Application&) = default;
};

struct ShareableContent {
  std::vector<Window> windows{};  // front to back
  std::vector<Display> displays{};
  std::vector<Application> applications{};
};

using ContentHandler = std::move_only_function<void(std::shared_ptr<const ShareableContent>, std::optional<Error>)>;

// Answers once on a platform thread (or never, with the faults and knobs). Desktop windows are
// those at desktop-element levels; the server's own application is listed while it owns a window.
void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only, ContentHandler handler);

// ---- content filters ----

struct ContentFilter {
  enum class Kind : std::uint8_t { Window, DisplayExcludingWindows, DisplayExcludingApplications };
  Kind kind = Kind::Window;
  std::optional<Window> window{};    // Kind::Window
  std::optional<Display> display{};  // the display kinds
  std::vector<Window> excluded_windows{};
  std::vector<Application> excluded_applications{};
  std::vector<Window> excepted_windows{};
  bool include_menu_bar = false;
  bool responds_to_include_menu_bar = true;
  float point_pixel_scale = 1;  // the display's scale (a window's: the display under its centre)
  Rect content_rect{};  // points: the window's frame, or the display's

  // The platform's selector check for set_include_menu_bar.
  bool responds_to_set_include_menu_bar() const { return responds_to_include_menu_bar; }
  void set_include_menu_bar(bool include) { include_menu_bar = include; }
};

std::shared_ptr<ContentFilter> filter_desktop_independent_window(const Window& window);
std::shared_ptr<ContentFilter> filter_display_excluding_windows(const Display& display, std::vector<Window> excluded);
std::shared_ptr<ContentFilter> filter_display_excluding_applications(const Display& display,
                                                                     std::vector<Application> excluded,
                                                                     std::vector<Window> excepting);

// ---- stream configuration ----

struct Time {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  std::uint32_t flags = 0;  // 1: valid
  std::int64_t epoch = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

struct Configuration {
  std::size_t width = 0;   // pixels; 0: the source's own size at the filter's scale
  std::size_t height = 0;
  std::optional<Rect> source_rect{};       // display filters: display-local points
  // Pixels within width x height where the content is drawn ('420v' frames; the rest is black).
  std::optional<Rect> destination_rect{};
  bool scales_to_fit = false;
  bool preserves_aspect_ratio = false;
  bool shows_cursor = true;
  bool ignore_shadows_single_window = false;
  std::uint32_t pixel_format = PIXEL_FORMAT_BGRA;
  std::string color_matrix{};
  std::string color_space_name{};
  int queue_depth = 8;
  Time minimum_frame_interval{};
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

// ---- pixel and sample buffers ----

// A counted, thread-safe image buffer. Its bytes are readable only while its base address is
// locked.
class PixelBuffer {
 public:
  struct Plane {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytes_per_row = 0;
    std::size_t offset = 0;  // of the plane's first byte
  };

  PixelBuffer(std::uint32_t format, std::size_t width, std::size_t height, std::vector<Plane> planes,
              std::vector<std::uint8_t> bytes);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  std::uint32_t pixel_format_type() const { return format_; }
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytes_per_row() const;  // of plane 0
  std::size_t plane_count() const { return planes_.size() > 1 ? planes_.size() : 0; }
  std::size_t width_of_plane(std::size_t plane) const;
  std::size_t height_of_plane(std::size_t plane) const;
  std::size_t bytes_per_row_of_plane(std::size_t plane) const;

  // 0, or the platform's failure status.
  int lock_base_address(bool read_only);
  int unlock_base_address(bool read_only);
  // Null unless locked.
  const std::uint8_t* base_address() const;
  const std::uint8_t* base_address_of_plane(std::size_t plane) const;
  // The same bytes for writing (a buffer the caller made); null unless locked.
  std::uint8_t* writable_base_address_of_plane(std::size_t plane);

  // Knobs of the simulated desktop, set when the buffer is made.
  int lock_status = 0;                // what lock_base_address answers
  bool without_base_address = false;  // the base address stays null

 private:
  std::uint32_t format_;
  std::size_t width_;
  std::size_t height_;
  std::vector<Plane> planes_;
  std::vector<std::uint8_t> bytes_;
  std::atomic<int> locks_{0};
};

// Pixel buffers alive in the process (tests check that none is leaked).
std::int64_t live_pixel_buffers();

// Makes a pixel buffer: 0 and the buffer, or the platform's status and none. PIXEL_FORMAT_420V
// gives a bi-planar video-range BT.709 buffer (luma, then interleaved Cb Cr at half size) with rows
// padded beyond the width, left black. `attributes` are kept by the platform but change nothing.
// Knobs::buffer's Unlockable and NoBaseAddress apply to these buffers too.
// Fault name: "pixel_buffer_create" (its status is the answer). Other formats answer
// PIXEL_BUFFER_INVALID_FORMAT.
inline constexpr int PIXEL_BUFFER_INVALID_FORMAT = -6680;
std::pair<int, std::shared_ptr<PixelBuffer>> create_pixel_buffer(std::size_t width, std::size_t height,
                                                                 std::uint32_t format,
                                                                 const nlohmann::json& attributes);

struct SampleBuffer {
  // The sample attachments array as the platform hands it over (none when absent); normally an
  // array whose first element is a dictionary holding FRAME_INFO_STATUS.
  std::optional<nlohmann::json> attachments{};
  std::shared_ptr<PixelBuffer> image_buffer{};  // null when the sample carries none
};

// ---- streams ----

enum class OutputType : int { Screen = 0, Audio = 1, Microphone = 2 };

class Stream;

// The stream output protocol: samples arrive on the queue given with add_stream_output.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void stream_did_output_sample_buffer(Stream& stream, const SampleBuffer& sample, OutputType type) = 0;
};

// The stream delegate protocol: a stop by the platform arrives on a platform thread, with the
// error or (rarely) none.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void stream_did_stop_with_error(Stream& stream, const std::optional<Error>& error) = 0;
};

using StartHandler = std::move_only_function<void(std::optional<Error>)>;

// A capture stream. It keeps its outputs and delegate until it is dropped; blocks already
// queued keep what they deliver to.
class Stream {
 public:
  virtual ~Stream() = default;
  // The platform's stream id, also the key of its record (streams()).
  virtual std::uint64_t id() const = 0;
  virtual std::optional<Error> add_stream_output(std::shared_ptr<StreamOutput> output, OutputType type,
                                                 std::shared_ptr<dispatch::Queue> queue) = 0;
  // Starts frames; the handler gets the outcome on a platform thread.
  virtual void start_capture(StartHandler handler) = 0;
  // Stops frames at once. The handler, when given, runs on a platform thread; the delegate is
  // not called.
  virtual void stop_capture(StartHandler handler = nullptr) = 0;
  // Applies to the frames that follow.
  virtual void update_configuration(Configuration configuration, StartHandler handler = nullptr) = 0;
};

std::shared_ptr<Stream> make_stream(std::shared_ptr<const ContentFilter> filter, Configuration configuration,
                                    std::shared_ptr<StreamDelegate> delegate);

// ---- one-shot images ----

// Bitmap info: the alpha info in the low five bits, the byte order in BYTE_ORDER_MASK.
inline constexpr std::uint32_t ALPHA_INFO_MASK = 0x1F;
inline constexpr std::uint32_t BYTE_ORDER_MASK = 0x7000;
inline constexpr std::uint32_t BYTE_ORDER_DEFAULT = 0;
inline constexpr std::uint32_t BYTE_ORDER_32_LITTLE = 0x2000;

enum class AlphaInfo : std::uint32_t {
  None = 0,
  PremultipliedLast = 1,
  PremultipliedFirst = 2,
  Last = 3,
  First = 4,
  NoneSkipLast = 5,
  NoneSkipFirst = 6,
};

// A copy of a provider's data; byte_ptr may be null.
struct Data {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes{};
  bool null_bytes = false;
  const std::uint8_t* byte_ptr() const { return null_bytes || !bytes ? nullptr : bytes->data(); }
  std::size_t length() const { return bytes ? bytes->size() : 0; }
};

struct DataProvider {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes{};
  bool null_bytes = false;  // its copies have a null byte pointer
};

std::optional<Data> provider_copy_data(const DataProvider& provider);

struct Image {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t bits_per_component = 8;
  std::size_t bits_per_pixel = 32;
  std::size_t bytes_per_row = 0;
  std::uint32_t bitmap_info = 0;
  std::shared_ptr<const DataProvider> provider{};  // null: none

  std::uint32_t alpha_info() const { return bitmap_info & ALPHA_INFO_MASK; }
};

using ImageHandler = std::move_only_function<void(std::shared_ptr<const Image>, std::optional<Error>)>;

// The screenshot manager: one image of the filter with the configuration, on a platform thread.
void capture_image(std::shared_ptr<const ContentFilter> filter, Configuration configuration, ImageHandler handler);

// ---- knobs and records of the simulated desktop (tests) ----

enum class Answer : std::uint8_t {
  Normal,
  Empty,     // neither a result nor an error
  Released,  // the handler is dropped without being called
};

enum class Frames : std::uint8_t {
  Normal,          // the first complete frame soon after the start, then one per change (at most 60 a second)
  NeverComplete,   // idle callbacks only
  IdleAfterFirst,  // one complete frame, then idle callbacks only
  StopAtStart,     // instead of the first frame, the platform stops the stream with stop_error
};

enum class BufferFault : std::uint8_t { None, NotBgra, Unlockable, NoBaseAddress };

enum class ImageLayout : std::uint8_t {
  Bgra,                    // alpha info 2, 32-bit little-endian: B, G, R, A
  RgbaPremultipliedLast,   // alpha info 1, default order: R, G, B, A
  RgbaLast,                // alpha info 3, default order: R, G, B, A
  RgbxNone,                // alpha info 0, default order: R, G, B, padding 0
  RgbxSkipLast,            // alpha info 5, default order: R, G, B, padding 0
  BgrxSkipFirst,           // alpha info 6, 32-bit little-endian: B, G, R, padding 0
  AlphaFirstDefaultOrder,  // alpha info 2, default order: A, R, G, B
  SixtyFourBits,           // 64 bits per pixel
  NoProvider,
  NullBytes,
};

struct Knobs {
  std::string error_domain = std::string(STREAM_ERROR_DOMAIN);  // of the errors that faults make
  Answer content = Answer::Normal;
  Answer image = Answer::Normal;
  bool hide_own_application = false;  // the server's application left out of the content
  bool filters_respond_to_include_menu_bar = true;
  std::optional<float> scale{};  // replaces every new filter's point-pixel scale
  Frames frames = Frames::Normal;
  bool first_frame_started = false;  // the first frame's status is Started (4), not Complete
  bool empty_content_rects = false;  // window filters report an empty content rectangle
  // Windows that the window list shows but the shareable content leaves out.
  std::vector<WindowNumber> absent_windows{};
  std::optional<Error> stop_error = Error{std::string(STREAM_ERROR_DOMAIN), -3815};  // Frames::StopAtStart
  clock::Duration first_frame_delay{};  // a late first frame, on platform::clock
  BufferFault buffer = BufferFault::None;
  ImageLayout layout = ImageLayout::Bgra;
};

void set_knobs(Knobs knobs);
Knobs knobs();

// What the platform did with one stream.
struct StreamRecord {
  std::uint64_t id = 0;
  ContentFilter filter{};
  Configuration configuration{};  // the latest
  int outputs = 0;
  int starts = 0;  // successful starts
  int stops = 0;   // stop_capture calls
  bool running = false;
  std::uint64_t complete_frames = 0;
  std::uint64_t idle_frames = 0;
  int updates = 0;  // update_configuration calls
};

// Every stream made since the last reset, in the order made.
std::vector<StreamRecord> streams();
std::optional<StreamRecord> stream(std::uint64_t id);
// Streams running now (started and neither stopped nor dropped).
int running_streams();
// The filters and configurations of the one-shot images asked for since the last reset.
std::vector<std::pair<ContentFilter, Configuration>> image_requests();

// The platform stops every running stream and tells each delegate, with `error` (or none).
void stop_streams(std::optional<Error> error);

// Knobs back to their defaults; records emptied but those of running streams, whose later
// stops are still counted.
void reset();

}  // namespace platform::capture
