#pragma once
// The audio engine's typed error: the server's readings and changes, and a source's start.
#include <cstdint>
#include <string>

namespace pelko::audio {

// Why a reading, a change or a source's start failed; rpc/audio_errors.cpp words it for the page.
struct AudioError {
  enum class Kind : std::uint8_t {
    NoServer,         // the server cannot be reached
    NoDefaultOutput,  // the default output cannot be read
    NoStreamList,     // the playback streams cannot be listed
    AppGone,          // the process plays nothing on the default output (no detail)
    NotAdjustable,    // the stream's volume cannot be written
    OutputVolume,     // setting the output's volume failed
    OutputMute,       // muting the output failed
    AppChange,        // setting an application's volume or mute failed
    SourceFailed,     // a source did not start for another reason: `detail` is the whole account
  };
  Kind kind = Kind::NoServer;
  std::string detail;  // the server's or the client library's own text ("Timeout")

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace pelko::audio
