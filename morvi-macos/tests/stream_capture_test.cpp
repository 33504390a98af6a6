// The stream capture's output: which samples reach the Source, and how a stop ends it.
#include "macos/stream/capture.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/capture.h"

namespace {

using namespace macos::stream;
namespace pc = platform::capture;
using nlohmann::json;

// Whether the source handed a frame to its inbox (a key request with a last frame never blocks).
bool offered(Inbox& inbox) {
  inbox.request_key();
  return inbox.wait(true, std::nullopt).frame.has_value();
}

TEST(StreamCaptureOutput, OnlyCompleteAndStartedScreenFramesWithABufferReachTheSource) {
  auto [status, buffer] = pc::create_pixel_buffer(64, 64, pc::PIXEL_FORMAT_420V, json::object());
  ASSERT_EQ(status, 0);
  auto stream = pc::make_stream(nullptr, {}, nullptr);
  auto attachments = [](json status) { return json::array({json{{"SCStreamFrameInfoStatus", status}}}); };
  struct Case {
    const char* name;
    std::optional<json> attachments;
    bool with_buffer;
    pc::OutputType type;
    bool reaches;
  };
  const Case cases[] = {
      {"complete", attachments(0), true, pc::OutputType::Screen, true},
      {"started", attachments(4), true, pc::OutputType::Screen, true},
      {"idle", attachments(1), true, pc::OutputType::Screen, false},
      {"blank", attachments(2), true, pc::OutputType::Screen, false},
      {"stopped", attachments(5), true, pc::OutputType::Screen, false},
      {"audio", attachments(0), true, pc::OutputType::Audio, false},
      {"no buffer", attachments(0), false, pc::OutputType::Screen, false},
      {"no attachments", std::nullopt, true, pc::OutputType::Screen, false},
      {"empty attachments", json::array(), true, pc::OutputType::Screen, false},
      {"first not a dictionary", json::array({0}), true, pc::OutputType::Screen, false},
      {"status not a number", attachments("0"), true, pc::OutputType::Screen, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<Source>();
    auto inbox = std::make_shared<Inbox>();
    source->add(inbox);
    capture::StreamOutput output(source);
    output.stream_did_output_sample_buffer(*stream, pc::SampleBuffer{c.attachments, c.with_buffer ? buffer : nullptr},
                                           c.type);
    EXPECT_EQ(offered(*inbox), c.reaches);
  }
}

TEST(StreamCaptureOutput, AStopEndsTheSourceWithTheErrorOnce) {
  auto stream = pc::make_stream(nullptr, {}, nullptr);
  auto source = std::make_shared<Source>();
  capture::StreamOutput output(source);
  output.stream_did_stop_with_error(*stream, pc::Error{"SCStreamErrorDomain", -3821});
  output.stream_did_stop_with_error(*stream, pc::Error{"Other", 1});
  EXPECT_EQ(source->end_reason(), (EndReason{"Viewer capture stopped: SCStreamErrorDomain (-3821)", 1011}));
}

}  // namespace
