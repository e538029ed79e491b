// The encoder enumeration over libavcodec's registered encoders, and the hardware
// probe that both it and the encoder ask (hardware_probe.h).
//
// Before asking libav to open a device we look for what it needs (a DRM render node, a
// V4L2 node, the vendor's driver library), so a machine without such hardware is
// answered without libav logging a failed probe.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <dlfcn.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "engine/media/encoder_list.h"
#include "engine/media/hardware_probe.h"

namespace pelko::media {
namespace {

// Wrappers whose work happens in a device, by the suffix libav names them with.
constexpr std::string_view kDeviceSuffixes[] = {"_vaapi", "_nvenc",  "_qsv", "_amf",          "_v4l2m2m",
                                                "_omx",   "_vulkan", "_mf",  "_videotoolbox", "_mediacodec"};

bool has_device_config(const AVCodec* c) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* h = avcodec_get_hw_config(c, i);
    if (!h) return false;
    if (h->methods & (AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX | AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX)) return true;
  }
}

bool is_hardware(const AVCodec* c) {
  if (c->capabilities & (AV_CODEC_CAP_HARDWARE | AV_CODEC_CAP_HYBRID)) return true;
  if (has_device_config(c)) return true;
  std::string_view name = c->name;
  for (auto suffix : kDeviceSuffixes)
    if (name.ends_with(suffix)) return true;
  return false;
}

bool any_entry_starting(const char* dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

bool library_loads(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (void* h = dlopen(n, RTLD_LAZY | RTLD_LOCAL)) {
      dlclose(h);
      return true;
    }
  }
  return false;
}

// Whether what a device type needs is present at all.
bool device_may_exist(AVHWDeviceType type) {
  switch (type) {
    case AV_HWDEVICE_TYPE_VAAPI:
    case AV_HWDEVICE_TYPE_QSV:
    case AV_HWDEVICE_TYPE_DRM:
    case AV_HWDEVICE_TYPE_VULKAN: return any_entry_starting("/dev/dri", "renderD");
    case AV_HWDEVICE_TYPE_CUDA: return library_loads({"libcuda.so.1", "libcuda.so"});
    default: return true;
  }
}

bool device_opens(AVHWDeviceType type) {
  if (!device_may_exist(type)) return false;
  AVBufferRef* device = nullptr;
  if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0) return false;
  av_buffer_unref(&device);
  return true;
}

// Wrappers without a device config (V4L2 mem2mem, OpenMAX) prove themselves by
// opening for a small picture.
bool encoder_opens(const AVCodec* c) {
  std::string_view name = c->name;
  if (name.ends_with("_v4l2m2m") && !any_entry_starting("/dev", "video")) return false;
  if (name.ends_with("_omx") && !library_loads({"libOMX_Core.so", "libOmxCore.so", "libomxil-bellagio.so.0"}))
    return false;
  AVCodecContext* ctx = avcodec_alloc_context3(c);
  if (!ctx) return false;
  ctx->width = 256;
  ctx->height = 144;
  ctx->time_base = AVRational{1, 30};
  ctx->framerate = AVRational{30, 1};
  ctx->pix_fmt = c->pix_fmts ? c->pix_fmts[0] : AV_PIX_FMT_YUV420P;
  bool ok = avcodec_open2(ctx, c, nullptr) == 0;
  avcodec_free_context(&ctx);
  return ok;
}

bool usable_now(const AVCodec* c) {
  if (!has_device_config(c)) return encoder_opens(c);
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* h = avcodec_get_hw_config(c, i);
    if (!h) return false;
    if ((h->methods & (AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX | AV_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX)) &&
        device_opens(h->device_type))
      return true;
  }
}

AVCodecID codec_id(VideoCodec codec) { return codec == VideoCodec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC; }

}  // namespace

bool hardware_encoder_opens(std::string_view name) {
  const AVCodec* c = avcodec_find_encoder_by_name(std::string(name).c_str());
  return c != nullptr && av_codec_is_encoder(c) && usable_now(c);
}

std::vector<EncoderInfo> enumerate_video_encoders(std::string_view codec_tag, VideoCodec codec, bool hardware,
                                                  HardwareProbe& probe) {
  std::vector<EncoderInfo> found;
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it)) {
    if (!av_codec_is_encoder(c) || c->type != AVMEDIA_TYPE_VIDEO || c->id != codec_id(codec)) continue;
    if (is_hardware(c) != hardware) continue;
    if (hardware && !probe.usable(c->name)) continue;
    // The long name is the friendly one ("libx264 H.264 / AVC / ..."); the short one stands in.
    const char* name = c->long_name && *c->long_name ? c->long_name : c->name;
    append_named_encoder(found, name ? name : "", hardware, codec_tag);
  }
  return found;
}

}  // namespace pelko::media
