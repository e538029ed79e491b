// Native file choosers. They are shown without a nested loop: the main loop keeps
// serving the page while one is open, and the asking thread (a task) waits.
#include "host/gtk_internal.h"

#include "base/text.h"

#include <algorithm>

namespace pelko::host {

namespace {

// Lives on the heap from show_file_chooser() until the response handler, which deletes it and
// drops the reference to the dialog.
struct ChooserCall {
  GtkFileChooserNative* dialog;
  std::function<void(ChooserResult)> done;
};

// With an empty list no filter is added and the chooser shows all files. A filter without
// extensions gets no pattern, and GTK then lets no file through it.
void add_filters(GtkFileChooser* chooser, const std::vector<host_api::DialogFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // GTK 3 patterns are case-sensitive: "*.[mM][pP]3".
      std::string pattern = "*.";
      for (char c : ext) {
        const char lower = text::ascii_lower(c);
        if (lower >= 'a' && lower <= 'z') {
          pattern += '[';
          pattern += lower;
          pattern += static_cast<char>(lower - 'a' + 'A');
          pattern += ']';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// Cancelling or closing the dialog leaves `chosen` empty, which the caller receives as a value
// without a path and not as an error.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  // The callback is moved out and run last, after the dialog and the call are released, so nothing
  // here is touched once it has woken a waiting thread or opened another dialog.
  auto done = std::move(call->done);
  g_object_unref(call->dialog);
  delete call;
  done(std::move(chosen));
}

}  // namespace

// Returns as soon as the dialog is shown. `done` runs later on the main loop, or before the return
// when the dialog could not be created.
void show_file_chooser(Application::Impl& impl, ChooserSpec spec, std::function<void(ChooserResult)> done) {
  thread::assert_main_thread();
  bool saving = spec.action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      spec.title.c_str(), impl.window, spec.action,
      saving ? "_Save" : (spec.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open"), "_Cancel");
  if (!dialog) return done(std::unexpected("the file chooser could not be created"));
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  add_filters(chooser, spec.filters);
  if (saving) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!spec.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.suggested_name.c_str());
  }
  auto* call = new ChooserCall{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

ChooserResult GtkDialogs::wait_for(ChooserSpec spec) {
  // The response arrives through the main loop; blocking the thread that runs it would wait for an
  // answer that could never come.
  if (g_main_context_is_owner(g_main_context_default()))
    return std::unexpected("a dialog cannot wait on the main thread");
  auto promise = std::make_shared<std::promise<ChooserResult>>();
  auto result = promise->get_future();
  {
    // The check and the registration share one lock with close(): a call is either registered in
    // time to be answered by it, or sees closed_ and returns as cancelled. Otherwise a late call
    // could wait forever.
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    waiting_.push_back(promise);
  }
  // The promise is shared because close() may answer first and let this function return while the
  // dialog's callback still holds it.
  run_on_main([this, spec = std::move(spec), promise]() mutable {
    show_file_chooser(impl_, std::move(spec), [this, promise](ChooserResult r) { answer(promise, std::move(r)); });
  });
  return result.get();
}

// The first answer of a call wins: the dialog's, or close()'s.
void GtkDialogs::answer(const Answer& waiting, ChooserResult result) {
  std::lock_guard lock(mutex_);
  auto it = std::find(waiting_.begin(), waiting_.end(), waiting);
  // The call was answered already. A second set_value on the same promise would throw.
  if (it == waiting_.end()) return;
  waiting_.erase(it);
  waiting->set_value(std::move(result));
}

// Wakes the threads blocked in wait_for() as if the user had cancelled. The dialogs themselves are
// not touched here.
void GtkDialogs::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& waiting : waiting_) waiting->set_value(std::nullopt);
  waiting_.clear();
}

ChooserResult GtkDialogs::pick_folder(std::string_view title) {
  return wait_for({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), {}, {}});
}

ChooserResult GtkDialogs::open_file(std::string_view title, const std::vector<host_api::DialogFilter>& filters) {
  return wait_for({GTK_FILE_CHOOSER_ACTION_OPEN, std::string(title), {}, filters});
}

ChooserResult GtkDialogs::save_file(std::string_view title, std::string_view suggested_name,
                                    const std::vector<host_api::DialogFilter>& filters) {
  return wait_for({GTK_FILE_CHOOSER_ACTION_SAVE, std::string(title), std::string(suggested_name), filters});
}

}  // namespace pelko::host
