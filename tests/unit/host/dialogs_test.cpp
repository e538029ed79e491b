// The dialogs' waiting side, without a loop to show them: once the loop has ended,
// nothing would ever answer a task that waits for a dialog.
#include "host/gtk_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace pelko::host {
namespace {

TEST(Dialogs, TheEndOfTheLoopAnswersWaitingAndLaterDialogsCancelled) {
  Application::Impl impl;
  std::promise<ChooserResult> answered;
  auto waiting = answered.get_future();
  std::jthread task([&] { answered.set_value(impl.dialogs.pick_folder("Choose a folder")); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "no loop runs: only the end of the loop answers";
  impl.dialogs.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = waiting.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::nullopt);

  auto later = impl.dialogs.save_file("Save", "x.json", {});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(*later, std::nullopt);
}

}  // namespace
}  // namespace pelko::host
