#pragma once
// What an encoder is asked to make: the video and audio stream descriptions.
#include "engine/media/hardware_probe.h"

#include <cstdint>
#include <memory>

namespace pelko::media {

// The two video codecs a recording is made in.
enum class VideoSubtype : std::uint8_t { H264, HEVC };

struct VideoEncoderSettings {
  std::uint32_t pixel_aspect_numerator = 1;
  std::uint32_t pixel_aspect_denominator = 1;
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;  // frames per second, over 1
  VideoSubtype subtype = VideoSubtype::H264;
  bool disabled = false;  // the video stream gets no samples
  // Which hardware encoders may be tried before the software one; none: software only.
  std::shared_ptr<HardwareProbe> hardware;
};

// Input PCM is interleaved signed 16-bit little-endian at channel_count and
// sample_rate; it is encoded as AAC.
struct AudioEncoderSettings {
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t channel_count = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 16;
  bool disabled = false;  // true when the session runs without audio: no audio track
};

}  // namespace pelko::media
