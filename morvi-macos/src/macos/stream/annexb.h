// Annex B output: the encoder hands over length-prefixed NAL units and the parameter sets of its
// format description; viewers want start codes, parameter sets in front of key frames, and an
// SPS that promises no frame reordering so that decoders show each frame as soon as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace macos::stream::annexb {

using Bytes = std::vector<std::uint8_t>;

// Bits are read most significant first from an unescaped payload; every read fails (none)
// instead of reading past the end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  // n at most 32.
  std::optional<std::uint32_t> bits(unsigned n);
  // Exp-Golomb codes may carry up to 32 leading zeros, so values reach 2^33 - 2.
  std::optional<std::uint64_t> ue();
  // Skips a signed Exp-Golomb code; the value is never needed.
  bool se();
  // Skips one hrd_parameters() structure.
  bool hrd();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class Writer {
 public:
  // The low n bits of value, most significant first (n at most 64).
  void put(std::uint64_t value, unsigned n);
  void ue(std::uint64_t value);
  // The first `bits` bits of `bytes`.
  void copy(std::span<const std::uint8_t> bytes, std::size_t bits);
  // Zero bits up to the next byte boundary.
  void align();

  std::size_t bit_count() const { return bits_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() && { return std::move(bytes_); }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

// Start code and bytes of each parameter set, then each NAL unit of `data` (big-endian lengths of
// `length_size` bytes, 1 to 4) behind a start code. None when the lengths do not fit the data.
std::optional<Bytes> from_length_prefixed(std::span<const std::uint8_t> data, std::size_t length_size,
                                          std::span<const Bytes> parameter_sets);

// The SPS NAL unit (header byte included, no start code) with a VUI bitstream restriction that
// sets max_num_reorder_frames to 0; none when it cannot be rewritten (not an SPS, scaling
// matrices, a restriction already there, or malformed), and the caller keeps the original.
std::optional<Bytes> without_reordering(std::span<const std::uint8_t> sps);

// Inserts emulation prevention bytes (00 00 0x becomes 00 00 03 0x for x of 0 to 3).
Bytes escape(std::span<const std::uint8_t> payload);
// Drops them again.
Bytes unescape(std::span<const std::uint8_t> escaped);

}  // namespace macos::stream::annexb
