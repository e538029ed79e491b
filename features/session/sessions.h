#pragma once
// The replay buffer and the recording of one program: their slots, the threads they
// leave behind (clip saves, encoder teardown) and their commands.
//
// Every method runs on a command thread (the main loop, a task for stop_recording) or
// the hotkey callback; starting blocks until the capture has begun, stopping until
// every thread of the session is joined. The status and request methods may be called
// from any thread at any time.
#include "engine/audio/level_map.h"
#include "features/session/replay_handler.h"
#include "features/session/session_encoder.h"
#include "features/session/session_status.h"
#include "features/session/start_error.h"
#include "features/session/sound_cues.h"
#include "features/settings/settings.h"

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace pelko::session {

class Sessions {
 public:
  // `settings`, `cues` and `levels` outlive the sessions (the application context
  // declares them first). The settings are read at every start and status.
  Sessions(const settings::SettingsStore& settings, std::shared_ptr<EncoderFactory> factory,
           std::shared_ptr<SessionClock> clock, SoundCues& cues, audio::LevelMap& levels);
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  ~Sessions();  // stop_at_exit

  // The one way to ask the running buffer for a clip (save_replay and the save-clip hotkey).
  std::expected<void, std::string> request_replay_save();

  std::expected<ReplayStatus, StartError> start_replay(const std::string& target_id);
  std::expected<void, StopError> stop_replay();
  ReplayStatus replay_status_snapshot();
  bool is_replay_running();

  std::expected<RecordingStarted, StartError> start_recording(const std::string& target_id);
  std::expected<RecordingStopped, StopError> stop_recording();
  RecordingStatus recording_status();
  bool is_recording_active();

  // At start: removes what an earlier run killed while saving left in the clip folder
  // (only names this program makes, and none touched in the last minute).
  void remove_leftovers();

  // At exit: finishes a running recording (file, index and sidecar), stops the buffer,
  // waits a while for a save it accepted, and joins every thread the sessions started.
  // Again later: nothing left to do.
  void stop_at_exit();

 private:
  struct ReplaySession;     // replay_session.cpp
  struct RecordingSession;  // recording.cpp
  // Each defined beside its session, so that neither file needs the other's.
  struct SlotDeleter {
    void operator()(ReplaySession* session) const;
    void operator()(RecordingSession* session) const;
  };

  const settings::SettingsStore& settings_;
  std::shared_ptr<EncoderFactory> factory_;
  std::shared_ptr<SessionClock> clock_;
  SoundCues& cues_;
  audio::LevelMap& levels_;
  // Declared before the slots: a session's handler hands its threads to these.
  EncoderDiscarder discarder_;
  ReplaySaves saves_;
  std::mutex replay_mutex_;
  std::unique_ptr<ReplaySession, SlotDeleter> replay_;  // none: not running
  std::mutex recording_mutex_;
  std::unique_ptr<RecordingSession, SlotDeleter> recording_;
};

}  // namespace pelko::session
