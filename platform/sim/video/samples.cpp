// Compressed samples: block buffers and format descriptions.
#include <cstring>

#include "platform/faults.h"
#include "platform/video.h"

namespace platform::video {

std::size_t data_length(const BlockBuffer& buffer) { return buffer.bytes.size(); }

int copy_data_bytes(const BlockBuffer& buffer, std::size_t offset, std::size_t length, std::uint8_t* destination) {
  if (auto status = faults::check("video_block_copy")) return *status;
  if (offset > buffer.bytes.size() || length > buffer.bytes.size() - offset || (length > 0 && !destination)) {
    return BLOCK_BUFFER_BAD_OFFSET;
  }
  if (length > 0) std::memcpy(destination, buffer.bytes.data() + offset, length);
  return 0;
}

int h264_parameter_set_at_index(const FormatDescription& description, std::size_t index, ParameterSet& out) {
  if (auto status = faults::check("video_parameter_set")) return *status;
  if (index >= description.parameter_sets.size()) return PARAMETER_SET_OUT_OF_RANGE;
  const auto& set = description.parameter_sets[index];
  out = ParameterSet{set.data(), set.size(), description.parameter_sets.size(), description.nal_unit_header_length};
  return 0;
}

}  // namespace platform::video
