#pragma once
// What an encoder is asked to make: the video and audio stream descriptions and
// their subtype names.
#include <cstdint>
#include <string_view>

namespace pelko::engine {

// Stored as one byte; each value stands for a media subtype name.
enum class VideoSubtype : std::uint8_t {
  ARGB32 = 0, BGRA8, D16, H263, H264, H264ES, HEVC, HEVCES, IYUV, L8, L16,
  MJPG, NV12, MPEG1, MPEG2, RGB24, RGB32, WMV3, WVC1, VP9, YUY2, YV12,
};

enum class AudioSubtype : std::uint8_t {
  AAC = 0, AC3, AACADTS, AACHDCP, AC3SPDIF, AC3HDCP, ADTS, ALAC, AMRNB, AMRWB,
  DTS, EAC3, FLAC, Float, MP3, MPEG, OPUS, PCM, WMA8, WMA9, Vorbis,
};

// "H264", "HEVC", ... as the tables name them.
std::string_view video_subtype_name(VideoSubtype subtype);
// "AAC", "Float", "Vorbis", ...
std::string_view audio_subtype_name(AudioSubtype subtype);

// Only H264 and HEVC can be encoded; every other subtype is refused when the
// encoder is built.
struct VideoEncoderSettings {
  std::uint32_t pixel_aspect_numerator = 1;
  std::uint32_t pixel_aspect_denominator = 1;
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;  // frames per second, over 1
  VideoSubtype subtype = VideoSubtype::H264;
  bool disabled = false;  // the video stream gets no samples
};

// Input PCM is interleaved signed 16-bit little-endian at channel_count and
// sample_rate; only AAC can be encoded.
struct AudioEncoderSettings {
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t channel_count = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bits_per_sample = 16;
  AudioSubtype subtype = AudioSubtype::AAC;
  bool disabled = false;  // true when the session runs without audio: no audio track
};

}  // namespace pelko::engine
