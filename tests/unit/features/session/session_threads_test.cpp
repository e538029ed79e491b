// The threads a session leaves behind belong to their owners, who join them: a clip save
// that is still writing is waited for, and an encoder queued for teardown is torn down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/session_fakes.h"
#include "features/session/replay_handler.h"
#include "features/session/session_encoder.h"

using namespace pelko;
using namespace std::chrono_literals;

namespace {

TEST(ReplaySaves, JoiningWaitsForTheSaveStillWritingAndItsOutcome) {
  const auto folder = std::filesystem::temp_directory_path() / ("pelko-saves-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  fakes::ManualClock clock;
  auto factory = std::make_shared<fakes::CountingFactory>(clock);
  auto packets = std::make_shared<session::PacketBuffer>();
  auto encoder = factory->create_replay_encoder({}, packets);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE((*encoder)->request_key_frame());
  std::vector<std::uint8_t> pixels(16 * 16 * 4, 0x80);
  ASSERT_TRUE((*encoder)->send_frame(engine::Frame{pixels.data(), 16, 16, 64, 0}));

  std::promise<void> release;
  auto released = release.get_future().share();
  auto shared = std::make_shared<session::ReplayShared>();
  session::SaveJob job;
  job.packets = packets;
  job.cut = 1'000'000;
  job.writer = [released, inner = (*encoder)->clip_writer()](const session::PacketRun& run,
                                                             const session::ClipPathChooser& choose) {
    released.wait();  // a slow disk
    return inner(run, choose);
  };
  job.frames = 1;
  job.clip_folder = folder;
  job.target_name = "Screen 1";
  job.kind = "display";
  job.thumbnail_error = "no picture yet";
  job.shared = shared;
  job.clock = std::make_shared<fakes::ManualClock>();
  shared->saving.store(true);

  session::ReplaySaves saves;
  ASSERT_TRUE(saves.start(std::move(job)));
  EXPECT_FALSE(saves.wait_idle(50ms));
  std::thread disk([&] {
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  saves.join_all();
  // Joined only once the save had recorded how it went.
  EXPECT_FALSE(shared->saving.load());
  EXPECT_TRUE(shared->last_saved());
  EXPECT_EQ(shared->problem(), "the clip was saved without its thumbnail: no picture yet");
  EXPECT_TRUE(saves.wait_idle(0ms));
  disk.join();
  std::filesystem::remove_all(folder);
}

// Counts its teardown, which takes a while, as draining a real encoder does.
class SlowToDrain final : public session::SessionEncoder {
 public:
  explicit SlowToDrain(std::atomic<int>& torn_down) : torn_down_(torn_down) {}
  ~SlowToDrain() override {
    std::this_thread::sleep_for(20ms);
    ++torn_down_;
  }
  session::EncoderResult send_frame(const engine::Frame&) override { return {}; }
  session::EncoderResult send_frame_buffer(std::span<const std::uint8_t>, std::int64_t) override { return {}; }
  session::EncoderResult send_audio_buffer(std::span<const std::uint8_t>) override { return {}; }
  session::EncoderResult repeat_last_frame(std::int64_t) override { return {}; }
  session::EncoderResult finish() override { return {}; }

 private:
  std::atomic<int>& torn_down_;
};

TEST(EncoderDiscarder, JoiningTearsDownEverythingQueuedAndALaterDiscardStillHappens) {
  std::atomic<int> torn_down{0};
  {
    session::EncoderDiscarder discarder;
    for (int i = 0; i < 3; ++i) discarder.discard(std::make_unique<SlowToDrain>(torn_down));
    EXPECT_LT(torn_down.load(), 3);  // off the calling thread
    discarder.join();
    EXPECT_EQ(torn_down.load(), 3);
    discarder.discard(std::make_unique<SlowToDrain>(torn_down));
  }  // the destructor joins the thread the last discard started
  EXPECT_EQ(torn_down.load(), 4);
}

}  // namespace
