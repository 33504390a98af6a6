// An H.264 decoder for tests: libavcodec under strict compliance, one thread, errors fatal, so
// that every access unit must give its picture at once, as a viewer's decoder shows it.
#pragma once

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace test {

struct Picture {
  int width = 0, height = 0;
  bool key = false;
  std::vector<std::uint8_t> luma;  // tightly packed
};

// Video-range BT.709 luma of simulated window `n`'s pattern at its window-local point (px, py):
// the window paints it red px, green py and blue n, each mod 256.
inline double pattern_luma(std::uint32_t n, double px, double py) {
  const double r = static_cast<int>(px) % 256, g = static_cast<int>(py) % 256, b = n % 256;
  return 16 + 219.0 / 255 * (0.2126 * r + 0.7152 * g + 0.0722 * b);
}

class StrictDecoder {
 public:
  StrictDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->strict_std_compliance = FF_COMPLIANCE_STRICT;
    ctx_->err_recognition = AV_EF_EXPLODE;
    ctx_->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx_, codec, nullptr), 0);
  }
  ~StrictDecoder() { avcodec_free_context(&ctx_); }

  // The picture of one access unit; fails the test when the decoder holds it back.
  std::optional<Picture> decode(const std::vector<std::uint8_t>& au) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::optional<Picture> out;
    if (av_new_packet(packet, static_cast<int>(au.size())) == 0) {
      std::copy(au.begin(), au.end(), packet->data);
      EXPECT_EQ(avcodec_send_packet(ctx_, packet), 0);
      const int got = avcodec_receive_frame(ctx_, f);
      EXPECT_EQ(got, 0) << "the decoder held the frame back";
      if (got == 0) {
        Picture p{f->width, f->height, f->key_frame != 0, {}};
        EXPECT_EQ(f->key_frame != 0, f->pict_type == AV_PICTURE_TYPE_I);
        // BT.709 in video range, as the server's streams are.
        EXPECT_EQ(f->color_primaries, AVCOL_PRI_BT709);
        EXPECT_EQ(f->color_trc, AVCOL_TRC_BT709);
        EXPECT_EQ(f->colorspace, AVCOL_SPC_BT709);
        EXPECT_EQ(f->color_range, AVCOL_RANGE_MPEG);
        for (int r = 0; r < f->height; ++r) p.luma.insert(p.luma.end(), f->data[0] + r * f->linesize[0], f->data[0] + r * f->linesize[0] + f->width);
        out = std::move(p);
      }
    }
    av_frame_free(&f);
    av_packet_free(&packet);
    return out;
  }
  const AVCodecContext& context() const { return *ctx_; }

 private:
  AVCodecContext* ctx_ = nullptr;
};

}  // namespace test
