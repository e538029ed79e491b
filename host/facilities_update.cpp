// Start at log-on and the updater, as facilities of the page.
//
// The updater's network work runs on a thread of its own ("updater") and answers from
// there (PendingReply::send may be called from any thread); one operation runs at a time.
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/version.h"
#include "features/autostart/autostart.h"
#include "host/gtk_internal.h"
#include "features/updater/updater.h"

namespace pelko::host {

using json::Json;

namespace {

void unit_reply(ReplyPtr reply, std::expected<void, std::string> r) {
  if (r)
    reply->send_json(nullptr);
  else
    reply->send(false, r.error());
}

struct UpdaterState {
  std::mutex mutex;
  bool busy = false;
  std::optional<UpdateInfo> found;            // the newer version the last check found
  std::optional<std::filesystem::path> ready;  // its verified package
};

UpdaterState& updater_state() {
  static auto* s = new UpdaterState();  // never destroyed: the updater thread may outlive main
  return *s;
}

std::filesystem::path download_folder() {
  return std::filesystem::path(g_get_user_cache_dir()) / "pelko-clips" / "updates";
}

// Runs `work` on the updater thread unless another operation is under way.
void run_updater(ReplyPtr reply, std::function<void(ReplyPtr)> work) {
  auto& s = updater_state();
  {
    std::lock_guard lock(s.mutex);
    if (s.busy) return reply->send(false, "the updater is busy");
    s.busy = true;
  }
  try {
    std::thread([reply, work = std::move(work)] {
      pthread_setname_np(pthread_self(), "updater");
      // The thread's barrier: a throw answers the call instead of ending the process.
      try {
        work(reply);
      } catch (const std::exception& e) {
        log::error(log::kTarget, "updater threw: {}", e.what());
        reply->send(false, fmt::format("the updater failed: {}", e.what()));
      } catch (...) {
        log::error(log::kTarget, "updater threw");
        reply->send(false, "the updater failed");
      }
      std::lock_guard lock(updater_state().mutex);
      updater_state().busy = false;
    }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(s.mutex);
    s.busy = false;
    reply->send(false, std::string("could not start the updater: ") + e.what());
  }
}

std::expected<void, std::string> check(Application::Impl&, Json& out) {
  auto info = check_for_update(build_updater_config(), kVersion);
  if (!info) return std::unexpected(info.error());
  std::lock_guard lock(updater_state().mutex);
  updater_state().found = *info;
  updater_state().ready.reset();
  out = *info ? Json{{"version", (*info)->version}, {"notes", (*info)->notes}} : Json(nullptr);
  return {};
}

std::expected<void, std::string> download(Application::Impl& impl) {
  std::optional<UpdateInfo> found;
  {
    std::lock_guard lock(updater_state().mutex);
    found = updater_state().found;
  }
  if (!found) return std::unexpected(std::string("there is no update to download; check for updates first"));
  auto path = download_update(build_updater_config(), *found, download_folder(),
                              [&impl](std::uint64_t got, std::uint64_t total) {
                                (void)impl.events.emit("updater:download-progress",
                                                       Json{{"downloaded", got}, {"total", total}});
                              });
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(updater_state().mutex);
  updater_state().ready = *path;
  return {};
}

std::expected<void, std::string> install() {
  std::optional<std::filesystem::path> ready;
  {
    std::lock_guard lock(updater_state().mutex);
    ready = updater_state().ready;
  }
  if (!ready) return std::unexpected(std::string("there is no verified update to install; download it first"));
  return install_update(*ready);
}

}  // namespace

void autostart_is_enabled(Application::Impl&, const Json&, ReplyPtr reply) {
  auto on = is_autostart_enabled();
  if (on)
    reply->send_json(*on);
  else
    reply->send(false, on.error());
}

void autostart_enable(Application::Impl& impl, const Json&, ReplyPtr reply) {
  unit_reply(std::move(reply), enable_autostart(impl.executable.empty() ? running_executable() : impl.executable));
}

void autostart_disable(Application::Impl&, const Json&, ReplyPtr reply) {
  unit_reply(std::move(reply), disable_autostart());
}

void updater_check(Application::Impl& impl, const Json&, ReplyPtr reply) {
  run_updater(std::move(reply), [&impl](ReplyPtr r) {
    Json out;
    if (auto ok = check(impl, out); !ok) return r->send(false, ok.error());
    r->send_json(out);
  });
}

void updater_download(Application::Impl& impl, const Json&, ReplyPtr reply) {
  run_updater(std::move(reply), [&impl](ReplyPtr r) { unit_reply(std::move(r), download(impl)); });
}

void updater_install(Application::Impl&, const Json&, ReplyPtr reply) {
  run_updater(std::move(reply), [](ReplyPtr r) { unit_reply(std::move(r), install()); });
}

void updater_download_and_install(Application::Impl& impl, const Json&, ReplyPtr reply) {
  run_updater(std::move(reply), [&impl](ReplyPtr r) {
    auto done = download(impl);
    if (done) done = install();
    unit_reply(std::move(r), done);
  });
}

}  // namespace pelko::host
