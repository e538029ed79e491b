#pragma once
// Which hardware video encoders open on this machine, by libav's encoder name
// ("h264_vaapi", "hevc_nvenc").
//
// The encoder list and the encoder both ask one probe, so the list offers what the
// encoder would open. The application builds one; the encoder factory owns it and the
// list command is handed the same. Each name is probed once and the answer kept (a probe
// opens a device, and libav logs each failed one); an encoder that then fails to open
// for real is marked failed and answered false from then on, so later encoders do not
// pay for it again. Safe from any thread.
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace pelko::media {

class HardwareProbe {
 public:
  // Whether the hardware encoder `name` opens now (probed on the first ask).
  bool usable(std::string_view name);
  // `name` failed to open for an encoder: never usable again in this probe.
  void mark_failed(std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::string, bool, std::less<>> known_;
};

// The probe itself (libav/encoder_list_libav.cpp): what the device needs is present
// and the device (or, without one, the encoder for a small picture) opens.
bool hardware_encoder_opens(std::string_view name);

}  // namespace pelko::media
