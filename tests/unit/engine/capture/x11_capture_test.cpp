// The X11 backend against a real Xvfb, with windows made by a separate fixture process.
#include "engine/capture/capture.h"
#include "rpc/capture.h"
#include "rpc/capture_errors.h"
#include "engine/capture/queries.h"
#include "engine/capture/targets.h"
#include "fakes/invoke.h"
#include "fakes/xvfb.h"
#include "base/json.h"

#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelko::capture {
namespace {

using namespace std::chrono_literals;

// What a handler saw, shared with the test thread.
struct Observed {
  // Guards the fields below it: the capture thread appends through the handler while the test
  // thread reads, so both sides lock it for as long as the capture runs.
  std::mutex mutex;
  std::condition_variable changed;
  struct Seen {
    int width, height;
    // Copied from the frame's system_relative_time, in ticks of 100 ns: 150'000 is 15 ms.
    std::int64_t time;
    std::uint32_t first_pixel;  // 0xRRGGBB of the top-left pixel
    std::uint32_t probe_pixel;  // 0xRRGGBB at kProbe (or the nearest corner inside)
  };
  // The cover test puts a 200 x 150 window at (100, 100), spanning x 100 to 299 and y 100 to 249.
  // With the covered window at the screen's origin, a probe at (150, 150) falls under the cover
  // and the pixel at (0, 0) does not.
  static constexpr int kProbe = 150;
  std::vector<Seen> frames;
  // A count and not a flag, so that a second close report shows up as 2.
  int closed = 0;
  // Stays set once set: any later frame would ask for the stop again.
  bool stop_after_next = false;

  template <class P>
  bool wait_for(P pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
  std::size_t frame_count() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
};

class RecordingHandler : public FrameHandler {
 public:
  // Shares ownership, so the record outlives a test body that returns early on a failed ASSERT
  // while the capture still runs.
  explicit RecordingHandler(std::shared_ptr<Observed> seen) : seen_(std::move(seen)) {}
  std::expected<void, HandlerError> on_frame_arrived(const engine::Frame& f, FrameControl& control) override {
    auto rgb_at = [&f](int x, int y) {
      // Rows are stride bytes apart, which may be more than width * 4. The cast comes before the
      // multiplication, so the row offset is computed in pointer width and not in int.
      const std::uint8_t* p = f.data + static_cast<std::ptrdiff_t>(y) * f.stride + x * 4;
      // Pixels lie in memory as blue, green, red and a fourth byte that is ignored: 00 00 FF gives
      // 0xFF0000, red.
      return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    };
    // Clamped so that a small frame is not read out of bounds: a width of 100 probes column 99.
    const int probe_x = std::min(Observed::kProbe, f.width - 1), probe_y = std::min(Observed::kProbe, f.height - 1);
    {
      std::lock_guard lock(seen_->mutex);
      // Only numbers are kept, never f.data, so nothing here depends on how long the frame's
      // buffer lives.
      seen_->frames.push_back({f.width, f.height, f.system_relative_time, rgb_at(0, 0), rgb_at(probe_x, probe_y)});
      // Asked for after the push, so the frame that triggers the stop is still recorded.
      if (seen_->stop_after_next) control.stop();
    }
    // Notified after the lock is released, so the woken test thread does not run straight into a
    // held mutex.
    seen_->changed.notify_all();
    return {};
  }
  std::expected<void, HandlerError> on_closed() override {
    {
      std::lock_guard lock(seen_->mutex);
      ++seen_->closed;
    }
    seen_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<Observed> seen_;
};

// The lambda holds its own reference, and each handler it makes writes into the same record.
HandlerFactory factory_for(std::shared_ptr<Observed> seen) {
  return [seen](const HandlerContext&) -> std::expected<std::unique_ptr<FrameHandler>, HandlerError> {
    return std::make_unique<RecordingHandler>(seen);
  };
}

class X11Capture : public ::testing::Test {
 protected:
  // One server and one fixture process serve the whole suite, so windows, monitors and the client
  // list that a test leaves behind are visible to the next one. The server must be up first, since
  // the other two take its display name.
  static void SetUpTestSuite() {
    xvfb_ = new fakes::Xvfb(1280, 720);
    // A failure here returns at once and leaves the later pointers null, which the deletes in
    // TearDownTestSuite accept.
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    display_ = new fakes::ScopedDisplay(xvfb_->display());
    fixture_ = new fakes::XClientFixture(xvfb_->display());
    ASSERT_TRUE(fixture_->ok());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the client goes before the server it is connected to.
    delete fixture_;
    delete display_;
    delete xvfb_;
  }

  static inline fakes::Xvfb* xvfb_ = nullptr;
  static inline fakes::ScopedDisplay* display_ = nullptr;
  static inline fakes::XClientFixture* fixture_ = nullptr;
};

TEST_F(X11Capture, WindowCaptureDeliversOnlyChangedFramesAndEndsWhenTheWindowCloses) {
  std::uint32_t win = fixture_->create({.title = "capture me", .width = 400, .height = 300, .rgb = 0xFF0000});
  ASSERT_NE(win, 0u);
  auto seen = std::make_shared<Observed>();
  auto control = start_capture_thread(session_capture_settings({ItemKind::Window, win}, 30, factory_for(seen)));
  ASSERT_TRUE(control.has_value()) << ::pelko::rpc::capture_start_error_message(control.error());

  ASSERT_TRUE(seen->wait_for([](Observed& o) { return o.frames.size() >= 1; }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->frames[0].width, 400);
    EXPECT_EQ(seen->frames[0].height, 300);
    EXPECT_EQ(seen->frames[0].first_pixel, 0xFF0000u);
  }
  // A still picture gives no further frames.
  std::this_thread::sleep_for(300ms);
  std::size_t still = seen->frame_count();
  EXPECT_LE(still, 2u);  // the initial map may report once more
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(seen->frame_count(), still);

  // Every repaint is seen eventually, however the changes fall against the grabs.
  for (std::uint32_t rgb : {0x00FF00u, 0x0000FFu, 0x808080u, 0x010203u, 0xFFFFFFu, 0x00FF00u, 0x400000u, 0x004000u}) {
    // Each colour differs from the one before, and the first from the initial red, so the wait
    // cannot be satisfied by an older frame.
    ASSERT_TRUE(fixture_->fill(win, rgb));
    ASSERT_TRUE(seen->wait_for([rgb](Observed& o) { return o.frames.back().first_pixel == rgb; })) << std::hex << rgb;
  }

  ASSERT_TRUE(fixture_->resize(win, 500, 350));
  // Frames of the old size may still arrive after the resize, so this waits for the new width
  // before the height is compared.
  ASSERT_TRUE(seen->wait_for([](Observed& o) { return o.frames.back().width == 500; }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->frames.back().height, 350);
  }

  {
    std::lock_guard lock(seen->mutex);
    for (std::size_t i = 1; i < seen->frames.size(); ++i) {
      // Throttled to 0.9 of a 30 fps period (30 ms): a frame taken late brings the next
      // one closer, by half of that at most.
      EXPECT_GE(seen->frames[i].time - seen->frames[i - 1].time, 150'000);
    }
  }

  ASSERT_TRUE(fixture_->destroy(win));
  ASSERT_TRUE(seen->wait_for([](Observed& o) { return o.closed > 0; }));
  auto stopped = control->stop();
  EXPECT_TRUE(stopped.has_value()) << pelko::rpc::capture_stop_error_message(stopped.error());
  // Stopping after the window has closed must not report the close a second time.
  EXPECT_EQ(seen->closed, 1);
}

// Redirecting a covered window starts its pixmap from the screen, cover and all; the
// first frame is the window's own repaint, whether it answers the expose at once or
// repaints a moment later on its own clock (a video player).
TEST_F(X11Capture, FirstWindowFrameIsTheWindowsOwnPictureNotWhatCoveredIt) {
  for (bool answers_expose : {true, false}) {
    SCOPED_TRACE(answers_expose ? "repaints on expose" : "repaints on its own clock");
    // With no background for the server to paint, the covered part keeps whatever was on the
    // screen until the client draws its red.
    std::uint32_t covered = fixture_->create({.title = "covered",
                                              .width = 400,
                                              .height = 300,
                                              .rgb = 0xFF0000,
                                              .no_background = true,
                                              .paint_on_expose = answers_expose});
    // Created second, so it stacks above the first window. Its blue differs from the red in every
    // pixel it hides.
    std::uint32_t cover = fixture_->create({.title = "cover",
                                            .width = 200,
                                            .height = 150,
                                            .x = 100,
                                            .y = 100,
                                            .rgb = 0x0000FF,
                                            .override_redirect = true});
    ASSERT_NE(covered, 0u);
    ASSERT_NE(cover, 0u);
    auto seen = std::make_shared<Observed>();
    auto control = start_capture_thread(session_capture_settings({ItemKind::Window, covered}, 30, factory_for(seen)));
    ASSERT_TRUE(control.has_value()) << ::pelko::rpc::capture_start_error_message(control.error());
    if (!answers_expose) {
      // Leaves the capture time to take the unpainted picture. If it delivered that too early,
      // frames[0] would carry the cover's blue at the probe.
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(fixture_->fill(covered, 0xFF0000));
    }
    ASSERT_TRUE(seen->wait_for([](Observed& o) { return o.frames.size() >= 1; }));
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->frames[0].first_pixel, 0xFF0000u);
      // 0x0000FF here would mean that the cover was captured along with the window.
      EXPECT_EQ(seen->frames[0].probe_pixel, 0xFF0000u) << std::hex << seen->frames[0].probe_pixel;
    }
    EXPECT_TRUE(control->stop().has_value());
    // Both windows go before the next round, which then starts without an old cover on the screen.
    ASSERT_TRUE(fixture_->destroy(cover));
    ASSERT_TRUE(fixture_->destroy(covered));
  }
}

TEST_F(X11Capture, DisplayCaptureRunsAndStopsWhileFramesFlow) {
  // As large as the screen, so the monitor's top-left pixel belongs to this window.
  std::uint32_t win = fixture_->create({.title = "painter", .width = 1280, .height = 720, .rgb = 0x0000FF});
  ASSERT_NE(win, 0u);
  auto monitor = monitor_from_display_number(1);
  ASSERT_TRUE(monitor.has_value()) << ::pelko::rpc::monitor_error_message(monitor.error());
  auto seen = std::make_shared<Observed>();
  auto control = start_capture_thread(session_capture_settings({ItemKind::Monitor, *monitor}, 60, factory_for(seen)));
  ASSERT_TRUE(control.has_value()) << ::pelko::rpc::capture_start_error_message(control.error());
  ASSERT_TRUE(seen->wait_for([](Observed& o) { return !o.frames.empty(); }));
  {
    std::lock_guard lock(seen->mutex);  // the capture thread goes on appending
    EXPECT_EQ(seen->frames[0].width, 1280);
    EXPECT_EQ(seen->frames[0].height, 720);
    EXPECT_EQ(seen->frames[0].first_pixel, 0x0000FFu);
  }

  // Keep changing the picture while stopping.
  struct Painter {
    // Must stay declared before thread: members are initialised in declaration order, and the new
    // thread reads the flag at once.
    std::atomic<bool> on = true;
    std::thread thread;
    explicit Painter(std::uint32_t win)
        : thread([this, win] {
            for (std::uint32_t c = 0; on; ++c) {
              // Colours alternate from 0xEEEEEE at c = 0 to 0x111111 at c = 1, so each fill really
              // changes the picture.
              fixture_->fill(win, (c & 1) ? 0x111111 : 0xEEEEEE);
              // A 60 fps period is about 16.7 ms, so up to eight repaints fall into one and some
              // land during a grab.
              std::this_thread::sleep_for(2ms);
            }
          }) {}
    // A failed ASSERT leaves the test early, and destroying a std::thread that is still joinable
    // would terminate the process.
    ~Painter() { stop(); }
    void stop() {
      on = false;
      // The check lets stop() run twice, once from the test and once from the destructor.
      if (thread.joinable()) thread.join();
    }
  } painter(win);
  // Changes that arrive while a grab is in flight must not be lost: frames keep coming.
  ASSERT_TRUE(seen->wait_for([](Observed& o) { return o.frames.size() >= 30; }));
  // Called while the painter is still running, so the stop is exercised with changes pending.
  auto stopped = control->stop();
  // Joined before the destroy below, so the fixture is never used from two threads at once.
  painter.stop();
  EXPECT_TRUE(stopped.has_value());
  std::size_t after_stop = seen->frame_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen->frame_count(), after_stop);
  // A stop asked for by the caller is not a close, so on_closed must not have run.
  EXPECT_EQ(seen->closed, 0);
  {
    std::lock_guard lock(seen->mutex);
    for (std::size_t i = 1; i < seen->frames.size(); ++i) EXPECT_GT(seen->frames[i].time, seen->frames[i - 1].time);
  }
  fixture_->destroy(win);
}

TEST_F(X11Capture, DisplayCaptureClosesWhenItsMonitorDisappears) {
  // A separate connection, so the monitor is made and removed by another client than the capture.
  xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* name = "PELKO-TEST-MONITOR";
  // The 0 makes the server create the atom if it does not exist yet. The atom names the monitor in
  // RandR and is also the handle the capture API uses for it below.
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  ASSERT_NE(reply, nullptr);
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  // RandR has monitors since 1.5, and a client announces its version before using them. The reply
  // itself is not needed, and free accepts null.
  std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // A second monitor on the right half of the screen, without outputs.
  // Sent by hand: libxcb-randr's generated set_monitor miscounts its request length now and then.
  struct {
    // Both opcodes and the length are filled in by xcb_send_request, so the zeros are only
    // placeholders.
    std::uint8_t major, minor;
    std::uint16_t length;
    xcb_window_t window;
    xcb_randr_monitor_info_t info;
  } request{0, XCB_RANDR_SET_MONITOR, 0, root, {atom, 0, 1, 0, 640, 0, 640, 720, 169, 95}};
  // The parts add up to 2 + 2 + 4 + 24 bytes. Padding would shift the fields on the wire.
  static_assert(sizeof request == 32);
  // xcb_send_request may use the two entries before the vector it is given, so the data sits in
  // the third and parts + 2 is passed.
  iovec parts[3] = {{}, {}, {&request, sizeof request}};
  xcb_protocol_request_t protocol{1, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
  xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
  // Waits for the server's answer, so the monitor exists before enumerate_monitors asks for the
  // list.
  ASSERT_EQ(xcb_request_check(c, cookie), nullptr);

  auto handles = enumerate_monitors();
  ASSERT_TRUE(handles.has_value());
  ASSERT_EQ(handles->size(), 2u);
  // Numbered by its place in the server's list, wherever the server put it.
  auto place = std::find(handles->begin(), handles->end(), atom);
  ASSERT_NE(place, handles->end());
  // Display numbers start at 1: a monitor at index 1 of the list is display 2.
  EXPECT_EQ(monitor_from_display_number(place - handles->begin() + 1).value_or(0), atom);
  EXPECT_EQ(monitor_width(atom).value_or(0), 640u);
  EXPECT_EQ(monitor_name(atom).value_or(""), name);

  auto seen = std::make_shared<Observed>();
  auto control = start_capture_thread(session_capture_settings({ItemKind::Monitor, atom}, 60, factory_for(seen)));
  ASSERT_TRUE(control.has_value()) << ::pelko::rpc::capture_start_error_message(control.error());
  ASSERT_TRUE(seen->wait_for([](Observed& o) { return !o.frames.empty(); }));
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->frames[0].width, 640);
  }

  xcb_randr_delete_monitor(c, root, atom);
  // Without the flush the delete request could stay in this client's buffer and the wait below
  // would time out.
  xcb_flush(c);
  EXPECT_TRUE(seen->wait_for([](Observed& o) { return o.closed == 1; }));
  EXPECT_TRUE(control->stop().has_value());
  xcb_disconnect(c);
}

TEST_F(X11Capture, FrameControlStopEndsTheCaptureWithSuccess) {
  std::uint32_t win = fixture_->create({.title = "one frame", .width = 330, .height = 250});
  auto seen = std::make_shared<Observed>();
  // Set before the capture thread exists, so the very first frame sees it and no lock is needed.
  seen->stop_after_next = true;
  auto control = start_capture_thread(session_capture_settings({ItemKind::Window, win}, 0, factory_for(seen)));
  ASSERT_TRUE(control.has_value());
  ASSERT_TRUE(seen->wait_for([](Observed& o) { return !o.frames.empty(); }));
  // A capture still running would report this repaint as a second frame within the wait that
  // follows.
  fixture_->fill(win, 0x123456);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen->frame_count(), 1u);
  // The capture has already ended by itself, and stop() must still return success.
  EXPECT_TRUE(control->stop().has_value());
  fixture_->destroy(win);
}

TEST_F(X11Capture, MissingItemsAndServersFailTheStart) {
  auto seen = std::make_shared<Observed>();
  struct Case {
    const char* display;  // nullptr: the test server
    CaptureItem item;
    std::string_view expected_prefix;
  } cases[] = {
      {nullptr, {ItemKind::Window, 0x7FFFFF}, "ItemConvertFailed"},
      {nullptr, {ItemKind::Monitor, 1}, "ItemConvertFailed"},
      {":4242", {ItemKind::Monitor, 1}, "DirectXError(WindowsError(Error { code: HRESULT(0x8007"},
  };
  for (const auto& c : cases) {
    // Lives for one round only, so the bad display does not carry over into later cases or tests.
    std::optional<fakes::ScopedDisplay> bad;
    if (c.display) bad.emplace(c.display);
    auto r = start_capture_thread(session_capture_settings(c.item, 60, factory_for(seen)));
    ASSERT_FALSE(r.has_value());
    const auto text = ::pelko::rpc::capture_start_error_message(r.error());
    // Only the start is compared, which leaves the remaining digits of the error code open.
    EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
  }
  EXPECT_TRUE(seen->frames.empty());
}

TEST_F(X11Capture, ListingShowsTheDisplayThenQualifyingWindowsInOrder) {
  struct WindowCase {
    fakes::FixtureWindow window;
    bool listed;
  };
  // Positions matter: ids has the same order, later lines pick windows by index, and the stacking
  // follows it too. "Setup " is listed and "Setup" is not, so the title is compared without
  // trimming. "too narrow" covers 180,000 pixels, more than several listed windows, so its width
  // alone rules it out.
  std::vector<WindowCase> cases = {
      {{.title = "small area", .width = 400, .height = 300}, true},
      {{.title = "large area", .width = 800, .height = 600}, true},
      {{.title = "focused but small", .width = 320, .height = 240}, true},
      {{.title = "legacy name", .width = 500, .height = 400, .legacy_name = true}, true},
      {{.title = "Setup ", .width = 400, .height = 300}, true},
      {{.title = "too narrow", .width = 300, .height = 600}, false},
      {{.title = "   ", .width = 400, .height = 300}, false},
      {{.title = "Program Manager", .width = 400, .height = 300}, false},
      {{.title = "Setup", .width = 400, .height = 300}, false},
      {{.title = "tool", .width = 400, .height = 300, .type = "UTILITY"}, false},
      {{.title = "popup", .width = 400, .height = 300, .override_redirect = true}, false},
      {{.title = "hidden", .width = 400, .height = 300, .map = false}, false},
      {{.title = "own process", .width = 400, .height = 300, .pid_override = static_cast<std::uint32_t>(getpid())},
       false},
      {{.title = "no process", .width = 400, .height = 300, .set_pid = false, .pid_override = 0}, true},
  };
  std::vector<std::uint32_t> ids;
  for (const auto& c : cases) {
    ids.push_back(fixture_->create(c.window));
    ASSERT_NE(ids.back(), 0u);
  }
  // The fixture plays window manager: creation order is stacking order, bottom to top.
  ASSERT_TRUE(fixture_->set_client_list(ids));
  ASSERT_TRUE(fixture_->set_active(ids[2]));

  auto targets = capture_targets();
  ASSERT_TRUE(targets.has_value()) << describe(targets.error());
  std::expected<std::string, std::string> json = pelko::rpc::capture_targets_json(*targets);
  ASSERT_TRUE(json.has_value()) << json.error();
  // Xvfb's single output is named "screen" and its mode carries no dot clock.
  EXPECT_TRUE(json->starts_with(
      R"([{"id":"display:1","kind":"display","name":"Screen 1","detail":"screen","width":1280,"height":720,)"
      R"("refreshHz":null,"primary":true,"foreground":false},)"))
      << *json;
  auto parsed = json::Json::parse(*json);

  // One fixture process owns all the windows, so a single name serves for every listed one,
  // including the window that sets no process id.
  std::string fixture_exe = *window_process_name(ids[0]);
  std::vector<std::string> expected_order;
  // Foreground first, then by area (larger first), equal areas topmost first.
  expected_order.push_back("window:" + std::to_string(ids[2]));
  // Areas fall from 800 x 600 = 480,000 to 500 x 400 = 200,000, then to three times 120,000. The
  // focused window has only 76,800 and still comes first.
  expected_order.push_back("window:" + std::to_string(ids[1]));
  expected_order.push_back("window:" + std::to_string(ids[3]));
  // Three windows of 400 x 300, topmost first: "no process" (via X-Resource), "Setup ", "small area".
  expected_order.push_back("window:" + std::to_string(ids[13]));
  expected_order.push_back("window:" + std::to_string(ids[4]));
  expected_order.push_back("window:" + std::to_string(ids[0]));
  std::vector<std::string> got;
  // Element 0 is the display, so windows start at 1.
  for (std::size_t i = 1; i < parsed.size(); ++i) {
    got.push_back(parsed[i]["id"]);
    EXPECT_EQ(parsed[i]["kind"], "window");
    EXPECT_EQ(parsed[i]["detail"], fixture_exe);
    EXPECT_TRUE(parsed[i]["refreshHz"].is_null());
    EXPECT_EQ(parsed[i]["primary"], false);
    EXPECT_EQ(parsed[i]["foreground"], i == 1);
  }
  // Compares the complete list, so a window that should have been filtered out fails here as well.
  EXPECT_EQ(got, expected_order);
  EXPECT_EQ(parsed[1]["name"], "focused but small");
  EXPECT_EQ(parsed[3]["name"], "legacy name");

  rpc::CommandTable table;
  pelko::rpc::register_capture_commands(table);
  auto reply = fakes::call(table, "capture_targets");
  ASSERT_TRUE(reply.ok()) << reply.body();
  // The command must return the very text built directly above, which holds only while the windows
  // stay unchanged in between.
  EXPECT_EQ(reply.body(), *json);

  for (auto id : ids) fixture_->destroy(id);
  // Cleared because the client list lives on the shared server and would still name destroyed
  // windows.
  fixture_->set_client_list({});
}

TEST_F(X11Capture, WindowQueriesAnswerForOneWindow) {
  // Reaches from (10, 20) to (650, 500), wholly inside the 1280 x 720 screen, so its monitor is
  // unambiguous.
  std::uint32_t win = fixture_->create({.title = "queried", .width = 640, .height = 480, .x = 10, .y = 20});
  EXPECT_TRUE(is_capturable_window(win));
  EXPECT_EQ(window_title(win).value_or(""), "queried");
  EXPECT_EQ(window_width(win).value_or(0), 640);
  EXPECT_EQ(window_height(win).value_or(0), 480);
  auto monitor = monitor_from_window(win);
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor, monitor_from_display_number(1).value_or(0));
  EXPECT_EQ(monitor_width(*monitor).value_or(0), 1280u);
  fixture_->destroy(win);
  EXPECT_FALSE(is_capturable_window(win));
  auto gone = window_width(win);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(::pelko::rpc::window_error_message(gone.error()).starts_with("A Windows API call failed: "));
  // Relies on the server having one monitor, so a test that adds another has to remove it again.
  auto missing = monitor_from_display_number(2);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(::pelko::rpc::monitor_error_message(missing.error()), "Failed to find the specified monitor.");
}

}  // namespace
}  // namespace pelko::capture
