/*
 * Runs sound through the audio engine with made-up samples, from packet to sink. append_packet
 * stores samples in a SampleRing and raises a LevelCell; source threads share both with the mixer,
 * which hands 16-bit PCM to a sink and publishes levels in a LevelMap. A StopFlag ends the
 * threads, and they are joined before a test reads their final results. Waits either poll with a
 * limit or last an hour, so a lost wake-up shows as a hang, not as a pass.
 */
#include "engine/audio/mixer.h"
#include "engine/audio/records.h"
#include "engine/audio/session_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelko::audio {
namespace {

TEST(SampleRing, OverflowDropsTheOldestSamples) {
  SampleRing ring;
  LevelCell level{0.0f};
  // Each sample equals its own index, which a float holds exactly at this size, so the front value
  // tells how many were dropped. 191,000 samples and a packet of 2,000 make 193,000; with 1,000
  // gone, the capacity is 192,000.
  for (std::size_t i = 0; i < 191000; ++i) ring.samples.push_back(static_cast<float>(i));
  std::vector<float> packet(2000, 0.25f);
  append_packet(ring, level, packet, false);
  ASSERT_EQ(ring.samples.size(), kSampleRingCapacity);
  EXPECT_EQ(ring.samples.front(), 1000.0f);  // the 1,000 oldest are gone
  EXPECT_EQ(ring.samples.back(), 0.25f);
  EXPECT_EQ(level.load(), 0.25f);
}

TEST(SampleRing, PacketsRaiseTheLevelOnlyUpwardsAndStoreBrokenSamplesAsSilence) {
  struct Case {
    std::vector<float> packet;
    bool silent;
    float level_before;
    float level_after;
    std::size_t appended;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The level follows the largest absolute value: -0.6 lifts 0.1 to 0.6, while a peak of 0.3
  // leaves 0.5 alone. NaN and infinity take no part in it, so infinity beside -0.1 gives 0.1.
  const Case cases[] = {
      {std::vector<float>(960, 0.7f), true, 0.1f, 0.1f, 960},  // silent: zeros, level untouched
      {{0.2f, -0.6f, 0.4f}, false, 0.1f, 0.6f, 3},
      {{0.2f, -0.3f}, false, 0.5f, 0.5f, 2},
      {{nan, 0.3f, nan}, false, 0.0f, 0.3f, 3},
      {{nan}, false, 0.2f, 0.2f, 1},
      {{std::numeric_limits<float>::infinity(), -0.1f}, false, 0.0f, 0.1f, 2},
  };
  for (const auto& c : cases) {
    SampleRing ring;
    LevelCell level{c.level_before};
    append_packet(ring, level, c.packet, c.silent);
    EXPECT_EQ(ring.samples.size(), c.appended);
    EXPECT_FLOAT_EQ(level.load(), c.level_after);
    for (std::size_t i = 0; i < ring.samples.size(); ++i) {
      float expected = c.silent || !std::isfinite(c.packet[i]) ? 0.0f : c.packet[i];
      EXPECT_EQ(ring.samples[i], expected);
    }
  }
}

TEST(StartChannel, CarriesOneMessageOrTheClose) {
  {
    auto channel = std::make_shared<StartChannel>();
    std::thread t([s = StartChannel::Sender(channel)]() mutable {
      s.fail({AudioError::Kind::SourceFailed, "boom"});
      s.ready();  // a second message is ignored
    });
    auto m = channel->wait();
    t.join();
    EXPECT_EQ(m.state, StartChannel::State::Failed);
    EXPECT_EQ(m.error, (AudioError{AudioError::Kind::SourceFailed, "boom"}));
  }
  {
    auto channel = std::make_shared<StartChannel>();
    // The sender is destroyed with the thread's closure without having sent anything, and that
    // alone closes the channel; a wait() that starts later still learns of it.
    std::thread([s = StartChannel::Sender(channel)] {}).join();
    EXPECT_EQ(channel->wait().state, StartChannel::State::Closed);
  }
}

// A waiting thread learns of the stop at once: through wait_for, or through the waker it
// installed; a removed waker is not called. Appends ring the mixer's doorbell.
TEST(StopFlag, WakesWaitersAndItsWaker) {
  StopFlag stop;
  std::atomic<int> woken{0};
  stop.on_set([&] { woken.fetch_add(1); });
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(1)));
  std::thread waiter([&] { EXPECT_TRUE(stop.wait_for(std::chrono::hours(1))); });
  stop.store(true);
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  stop.on_set({});
  stop.store(true);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_TRUE(stop.load());

  SampleRing ring;
  LevelCell level{0.0f};
  ring.doorbell = std::make_shared<Doorbell>();
  // The append may ring before this thread starts to wait, so the doorbell has to remember the
  // ring; otherwise the join below would take an hour.
  std::thread mixer([&] { ring.doorbell->wait_for(std::chrono::hours(1)); });
  const float packet[2] = {0.25f, -0.5f};
  append_packet(ring, level, packet, false);
  mixer.join();
  EXPECT_EQ(ring.samples.size(), 2u);
}

// A stand-in source thread that spins on its stop flag like a real one.
RunningAudioSource spinning_source(std::string id, std::atomic<int>* ended) {
  RunningAudioSource r;
  r.source = AudioSource{id, id, 1.0f, false};
  r.ring = std::make_shared<SampleRing>();
  r.level = std::make_shared<LevelCell>(0.5f);
  r.stop = std::make_shared<StopFlag>(false);
  r.ring->samples.assign(4000, 0.25f);  // already holding audio when the mixer's first tick comes
  r.thread = thread::NamedThread("test:source", [stop = r.stop, ring = r.ring, ended](std::stop_token token) {
    // Passes a stop request on the thread's own token on to the flag, which is all the loop looks
    // at.
    std::stop_callback raise(token, [stop] { stop->store(true); });
    while (!stop->load()) {
      {
        std::lock_guard g(ring->lock);
        // Refilling only below 4,000 keeps the ring at 3,999 + 96 = 4,095 samples or fewer. 96
        // samples a millisecond is the pace of 48,000 stereo frames a second.
        if (ring->samples.size() < 4000) ring->samples.insert(ring->samples.end(), 96, 0.25f);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ended->fetch_add(1);
  });
  return r;
}

TEST(SessionAudio, MixerDeliversPcmAndStopJoinsEverythingAndClearsLevels) {
  LevelMap level_map;
  std::atomic<int> ended{0};
  AudioCapture capture;
  capture.running.push_back(spinning_source("desktop", &ended));
  capture.running.push_back(spinning_source("mic", &ended));
  const SourceFailure gone{"App", {AudioError::Kind::AppGone, {}}};
  capture.failures.push_back(gone);

  std::mutex lock;
  std::size_t bytes = 0;
  std::vector<std::int16_t> first;
  // The sink's closure takes over this pointer, so the weak one expires only when the last copy of
  // the sink is destroyed.
  auto sink_alive = std::make_shared<int>(0);
  std::weak_ptr<int> sink_watch = sink_alive;
  AudioSink sink = [&, keep = std::move(sink_alive)](std::span<const std::uint8_t> pcm) {
    std::lock_guard g(lock);
    bytes += pcm.size();
    if (first.empty() && pcm.size() >= 4)
      first = {static_cast<std::int16_t>(pcm[0] | pcm[1] << 8), static_cast<std::int16_t>(pcm[2] | pcm[3] << 8)};
  };
  auto mixer = spawn_audio_mixer(std::move(capture), 48000, 2, std::move(sink), level_map);
  EXPECT_EQ(mixer.failures, std::vector<SourceFailure>{gone});
  ASSERT_TRUE(mixer.thread);

  for (int i = 0; i < 500 && !level_map.copy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto levels = level_map.copy();
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->size(), 2u);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard g(lock);
      if (bytes >= 1920 * 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The byte count and first samples are read without the lock below, which works because the
  // mixer thread has been joined by then.
  stop_audio_mixer(std::move(mixer));
  EXPECT_EQ(ended.load(), 2);         // both source threads joined
  EXPECT_TRUE(sink_watch.expired());  // the sink was released
  EXPECT_FALSE(level_map.copy());     // and the level map emptied
  EXPECT_EQ(bytes % 4, 0u);           // whole stereo frames
  ASSERT_EQ(first.size(), 2u);
  // Two sources of 0.25 at volume 1 add up to 0.5. Both rings were filled before the mixer
  // started, so even the first sample holds both.
  EXPECT_EQ(first[0], to_pcm16(0.25f + 0.25f));
}

TEST(SessionAudio, StoppingWithoutAMixerThreadClearsTheLevels) {
  LevelMap level_map;
  level_map.publish({{"desktop", 0.5f}});
  AudioMixer mixer;
  mixer.stop = std::make_shared<StopFlag>(false);
  mixer.levels = &level_map;
  stop_audio_mixer(std::move(mixer));
  EXPECT_FALSE(level_map.copy());
  stop_audio_mixer(std::nullopt);
}

TEST(SessionAudio, DroppingACaptureStopsItsSources) {
  std::atomic<int> ended{0};
  {
    // Leaving the block destroys the capture, which must join both threads: each adds to the
    // counter just before it ends.
    AudioCapture capture;
    capture.running.push_back(spinning_source("a", &ended));
    capture.running.push_back(spinning_source("b", &ended));
  }
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace pelko::audio
