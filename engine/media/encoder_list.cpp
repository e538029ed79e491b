/*
 * Gathers the encoders found for each codec into one list and picks the active one. list_encoders
 * collects the entries, hardware before software within a codec, and hands them to
 * make_encoder_list, where the first match wins, so list order decides the choice.
 */
#include "engine/media/encoder_list.h"

#include "base/text.h"

namespace pelko::media {
namespace {

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

void append_named_encoder(std::vector<EncoderInfo>& list, std::string name, bool hardware, std::string_view codec_tag) {
  if (is_blank(name)) return;
  list.push_back({std::move(name), hardware, std::string(codec_tag)});
}

void append_encoder_list(std::vector<EncoderInfo>& list, std::vector<EncoderInfo> more) {
  for (auto& e : more) list.push_back(std::move(e));
}

EncoderList make_encoder_list(std::vector<EncoderInfo> encoders, std::string_view configured_codec) {
  EncoderList out;
  out.encoders = std::move(encoders);
  const std::string wanted = text::ascii_lower(configured_codec);
  // Points into out.encoders, so that vector must not grow or be replaced until the entry has been
  // copied into `active`.
  const EncoderInfo* first_of_codec = nullptr;
  for (const auto& e : out.encoders) {
    out.has_hardware = out.has_hardware || e.hardware;
    if (e.codec != wanted) continue;
    if (!first_of_codec) first_of_codec = &e;
    // With software A, then hardware B and C, all "h264", and "H264" configured, A is remembered
    // as the fallback but B becomes active.
    if (e.hardware && !out.active) out.active = e;
  }
  if (!out.active && first_of_codec) out.active = *first_of_codec;
  return out;
}

EncoderList list_encoders(std::string_view configured_codec, HardwareProbe& probe) {
  std::vector<EncoderInfo> found;
  for (const auto& entry : kCodecTable) {
    append_encoder_list(found, enumerate_video_encoders(entry.tag, entry.codec, true, probe));
    append_encoder_list(found, enumerate_video_encoders(entry.tag, entry.codec, false, probe));
  }
  return make_encoder_list(std::move(found), configured_codec);
}

}  // namespace pelko::media
