// Start at log-on and the updater, as facilities of the page.
//
// The updater's network work runs on the facility's own thread ("updater") and answers
// from there (PendingReply::send may be called from any thread); one operation runs at a
// time. The facility belongs to the application: the page reaches it only through the
// host's bridge, and it reports through the host's emitter and replies.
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

std::filesystem::path download_folder() {
  return std::filesystem::path(g_get_user_cache_dir()) / "pelko-clips" / "updates";
}

// A failed check returns before taking the lock, so an earlier find and its package stay usable. A
// successful one replaces both, and `out` becomes the version and notes, or null when there is no
// update.
std::expected<void, std::string> check(Application::Impl& impl, Json& out, std::stop_token stop) {
  auto info = updater::check_for_update(updater::build_updater_config(), kVersion, std::move(stop));
  if (!info) return std::unexpected(info.error());
  std::lock_guard lock(impl.updater.mutex);
  impl.updater.found = *info;
  // A package fetched for an earlier find must not be installed as this one, so each successful
  // check calls for a new download, even when it finds the same version.
  impl.updater.ready.reset();
  out = *info ? Json{{"version", (*info)->version}, {"notes", (*info)->notes}} : Json(nullptr);
  return {};
}

std::expected<void, std::string> download(Application::Impl& impl, std::stop_token stop) {
  // Copied out so that the lock is not held through the transfer: run() takes the same mutex on
  // the main thread, which would then hang there instead of answering "busy".
  std::optional<updater::UpdateInfo> found;
  {
    std::lock_guard lock(impl.updater.mutex);
    found = impl.updater.found;
  }
  if (!found) return std::unexpected(std::string("there is no update to download; check for updates first"));
  auto path = updater::download_update(
      updater::build_updater_config(), *found, download_folder(),
      [&impl](std::uint64_t got, std::uint64_t total) {
        // A progress event that cannot be delivered is only logged; the download goes on without
        // it.
        auto sent = impl.events.emit("updater:download-progress", Json{{"downloaded", got}, {"total", total}});
        if (!sent) log::debug(log::kTarget, "updater: {}", sent.error());
      },
      std::move(stop));
  if (!path) return std::unexpected(path.error());
  std::lock_guard lock(impl.updater.mutex);
  impl.updater.ready = *path;
  return {};
}

std::expected<void, std::string> install(Application::Impl& impl, std::stop_token stop) {
  std::optional<std::filesystem::path> ready;
  {
    std::lock_guard lock(impl.updater.mutex);
    ready = impl.updater.ready;
  }
  if (!ready) return std::unexpected(std::string("there is no verified update to install; download it first"));
  return updater::install_update(*ready, std::move(stop));
}

}  // namespace

// Claims the single slot, then starts a thread for `work`. The reply is shared with that thread
// and also kept here, so a throw inside it and a failed thread start can both be answered. Since
// the first answer wins, a throw after `work` has replied changes nothing for the page.
void UpdaterFacility::run(ReplyPtr reply, Work work) {
  {
    std::lock_guard lock(mutex);
    if (busy_) return reply->send(false, "the updater is busy");
    busy_ = true;
  }
  // The last operation has answered and cleared busy_: all it has left is to return.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = thread::NamedThread("updater", [this, reply, work = std::move(work)](std::stop_token stop) {
      // The thread's barrier: a throw answers the call instead of ending the process.
      try {
        work(reply, std::move(stop));
      } catch (const std::exception& e) {
        log::error(log::kTarget, "updater threw: {}", e.what());
        reply->send(false, fmt::format("the updater failed: {}", e.what()));
      } catch (...) {
        log::error(log::kTarget, "updater threw");
        reply->send(false, "the updater failed");
      }
      // Reached after a normal return and after a caught throw alike; a slot left taken would
      // refuse every later call as busy.
      std::lock_guard lock(mutex);
      busy_ = false;
    });
  } catch (const std::system_error& e) {
    std::lock_guard lock(mutex);
    busy_ = false;
    reply->send(false, std::string("could not start the updater: ") + e.what());
  }
}

void autostart_is_enabled(Application::Impl&, const Json&, ReplyPtr reply) {
  auto on = autostart::is_autostart_enabled();
  if (on)
    reply->send_json(*on);
  else
    reply->send(false, on.error());
}

void autostart_enable(Application::Impl& impl, const Json&, ReplyPtr reply) {
  // The path found at start is preferred because an update may have replaced the file since;
  // asking again is the fallback when none was stored.
  unit_reply(std::move(reply),
             autostart::enable_autostart(impl.executable.empty() ? running_executable() : impl.executable));
}

void autostart_disable(Application::Impl&, const Json&, ReplyPtr reply) {
  unit_reply(std::move(reply), autostart::disable_autostart());
}

void updater_check(Application::Impl& impl, const Json&, ReplyPtr reply) {
  // Capturing `impl` by reference holds because the updater is the last member of Impl: it is
  // destroyed first and joins its thread while the rest still exists.
  impl.updater.run(std::move(reply), [&impl](ReplyPtr r, std::stop_token stop) {
    Json out;
    if (auto ok = check(impl, out, std::move(stop)); !ok) return r->send(false, ok.error());
    r->send_json(out);
  });
}

void updater_download(Application::Impl& impl, const Json&, ReplyPtr reply) {
  impl.updater.run(std::move(reply), [&impl](ReplyPtr r, std::stop_token stop) {
    unit_reply(std::move(r), download(impl, std::move(stop)));
  });
}

void updater_install(Application::Impl& impl, const Json&, ReplyPtr reply) {
  impl.updater.run(std::move(reply), [&impl](ReplyPtr r, std::stop_token stop) {
    unit_reply(std::move(r), install(impl, std::move(stop)));
  });
}

void updater_download_and_install(Application::Impl& impl, const Json&, ReplyPtr reply) {
  impl.updater.run(std::move(reply), [&impl](ReplyPtr r, std::stop_token stop) {
    // Both steps run under one claim of the slot, so no check can clear `ready` between them. The
    // token is copied here because install needs it too. A failed download skips the install and
    // its error becomes the answer.
    auto done = download(impl, stop);
    if (done) done = install(impl, std::move(stop));
    unit_reply(std::move(r), done);
  });
}

}  // namespace pelko::host
