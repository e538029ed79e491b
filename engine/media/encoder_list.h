#pragma once
// The video encoders this machine offers for the two codecs the program records.
#include "engine/media/hardware_probe.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelko::media {

enum class VideoCodec { H264, Hevc };

// The codecs, in listing order, with their tags.
struct CodecEntry {
  std::string_view tag;
  VideoCodec codec;
};
inline constexpr CodecEntry kCodecTable[] = {{"h264", VideoCodec::H264}, {"hevc", VideoCodec::Hevc}};

struct EncoderInfo {
  std::string name;
  bool hardware = false;
  std::string codec;  // the tag it was found for
  bool operator==(const EncoderInfo&) const = default;
};

struct EncoderList {
  std::vector<EncoderInfo> encoders;
  bool has_hardware = false;
  std::optional<EncoderInfo> active;
};

// The encoders of one codec and kind, in the library's order: software ones
// always, hardware ones only when `probe` says they open. Encoders whose name is
// blank are left out. Never fails; nothing found is an empty list.
std::vector<EncoderInfo> enumerate_video_encoders(std::string_view codec_tag, VideoCodec codec, bool hardware,
                                                  HardwareProbe& probe);

// Appends `name` as an encoder unless it is blank (the name is kept untrimmed).
void append_named_encoder(std::vector<EncoderInfo>& list, std::string name, bool hardware, std::string_view codec_tag);
void append_encoder_list(std::vector<EncoderInfo>& list, std::vector<EncoderInfo> more);

// hasHardware and active for the encoders found and the configured codec text:
// active is the first hardware entry of that codec (compared after ASCII
// lower-casing, byte for byte), else its first entry, else none.
EncoderList make_encoder_list(std::vector<EncoderInfo> encoders, std::string_view configured_codec);

// Enumerates every codec and kind (hardware first, per codec) and applies the
// configured codec.
EncoderList list_encoders(std::string_view configured_codec, HardwareProbe& probe);

}  // namespace pelko::media
