// The real program on a real desktop, driven through WebKitWebDriver: the page, its
// bridge, its policy and the asset protocol as a user has them. The desktop is an X server
// (Xvfb), or with PELKO_E2E_DESKTOP=wayland the headless Wayland desktop with the program
// under GTK's Wayland backend and no X display.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "fakes/shortcuts_portal.h"
#include "fakes/wayland_desktop.h"
#include "fakes/xvfb.h"
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace pelko::e2e;
namespace stdfs = std::filesystem;
using pelko::fakes::WaylandDesktop;

namespace {

// Drives the built program from outside: through WebDriver for what the page sees, through X
// requests or swaymsg for what the desktop shows, and through /proc for its processes. The
// RealWindow tests share one Program, which starts a desktop, makes test clips, launches the
// driver, opens a session and waits for the page; the first step to fail leaves its reason in a
// string that fails the tests in SetUp. Page and settings outlive a test, so those that change
// autostart, clip folder or sound cues set them back. The remaining tests start the program
// directly, because they end it or kill its page.
const std::string kBinary = std::string(PELKO_BINARY_DIR) + "/pelko-clips";

// An unset variable or any other value means X. The string_view makes this a comparison of text;
// two char pointers would be compared by address.
bool on_wayland() {
  const char* desktop = std::getenv("PELKO_E2E_DESKTOP");
  return desktop && std::string_view(desktop) == "wayland";
}

// A private home for the program: settings, clip folder and WebKit's data; `desktop`
// says which display it reaches.
std::map<std::string, std::string> program_env(const stdfs::path& home,
                                               const std::map<std::string, std::string>& desktop) {
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      // GStreamer's plugin scan is slow on two cores; keep its registry between runs.
      {"GST_REGISTRY", std::string(PELKO_BINARY_DIR) + "/e2e-gstreamer-registry.bin"},
      {"NO_AT_BRIDGE", "1"},
  };
  // insert leaves keys that are already present alone, so if the desktop's map also names HOME or
  // an XDG directory, the private home wins.
  env.insert(desktop.begin(), desktop.end());
  return env;
}

// The top-level named `title` that is larger than GTK's tiny leader window (which
// carries the program's name too). 0 when there is none (yet).
xcb_window_t find_window(xcb_connection_t* c, const std::string& title) {
  // Looks only at direct children of the first screen's root. That is enough under Xvfb, where no
  // window manager puts top-levels inside frames of its own.
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (!tree) return 0;
  xcb_window_t found = 0;
  auto* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    // The length 64 counts 32-bit units, so up to 256 bytes of the name arrive. The value has no
    // terminating zero, which is why its length is passed when the string is built below.
    auto* name =
        xcb_get_property_reply(c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 64), nullptr);
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
    if (name && geometry && geometry->width > 100 &&
        std::string(static_cast<char*>(xcb_get_property_value(name)), xcb_get_property_value_length(name)) == title)
      found = children[i];
    // xcb replies are allocated with malloc and belong to the caller. A window that vanished
    // during the walk gives a null reply, which the test above skips and free accepts.
    free(name);
    free(geometry);
  }
  free(tree);
  return found;
}

// Asks the server for the atom, creating it if the name is new (the 0 is only_if_exists). Returns
// 0, the X value for no atom, when the request fails.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : 0;
  free(reply);
  return a;
}

// What a window manager sends when the user closes a window.
void request_close(xcb_connection_t* c, xcb_window_t window) {
  xcb_client_message_event_t close{};
  close.response_type = XCB_CLIENT_MESSAGE;
  close.format = 32;
  close.window = window;
  close.type = atom(c, "WM_PROTOCOLS");
  close.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  close.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is the program itself. xcb only queues the request, so without the flush it could stay
  // in this process.
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
  xcb_flush(c);
}

// The first node of sway's tree (swaymsg -t get_tree) for which `match` holds.
const Json* find_node(const Json& node, const std::function<bool(const Json&)>& match) {
  // Depth first, the node itself before its children, tiled children before floating ones. The
  // result points into the caller's tree and is valid only as long as that tree is alive and
  // unchanged.
  if (match(node)) return &node;
  for (const char* list : {"nodes", "floating_nodes"})
    if (node.contains(list))
      for (const auto& child : node[list])
        if (const Json* found = find_node(child, match)) return found;
  return nullptr;
}

// The desktop the program runs on, and what a window manager does there: find a window
// by its title and close it as the user would.
class Desktop {
 public:
  // Does not throw when a desktop fails to start; the caller must ask ok(). Exactly one of
  // wayland_ and xvfb_ is set, and the other methods choose their way by whether wayland_ is null.
  Desktop(int width, int height) {
    if (on_wayland()) {
      wayland_ = std::make_unique<WaylandDesktop>(WaylandDesktop::Options{
          .width = width, .height = height, .portal = WaylandDesktop::Portal::None, .floating = true});
      // Hotkeys on Wayland go through the desktop's GlobalShortcuts portal, as the big
      // desktops offer it; without one a settings change answers that they failed.
      if (wayland_->ok()) shortcuts_ = std::make_unique<pelko::fakes::ShortcutsPortal>(wayland_->bus_address());
      return;
    }
    xvfb_ = std::make_unique<pelko::fakes::Xvfb>(width, height);
    // xcb_connect returns a connection object even when it fails, so ok() asks
    // xcb_connection_has_error as well as testing for null. On Wayland c_ stays null, and x()
    // hands that null out as the sign that there are no X requests to make.
    if (xvfb_->ok()) c_ = xcb_connect(xvfb_->display().c_str(), nullptr);
  }
  ~Desktop() {
    // Runs before the members are destroyed, so the connection is closed while the Xvfb it belongs
    // to is still there.
    if (c_) xcb_disconnect(c_);
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const {
    return wayland_ ? wayland_->ok() && shortcuts_ && shortcuts_->serving() : c_ && !xcb_connection_has_error(c_);
  }
  std::string error() const { return wayland_ ? wayland_->error() : "Xvfb did not start"; }
  bool wayland() const { return wayland_ != nullptr; }
  xcb_connection_t* x() const { return c_; }

  // What the program needs to reach this desktop and no other.
  std::map<std::string, std::string> env() const {
    if (!wayland_) return {{"DISPLAY", xvfb_->display()}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}};
    auto env = wayland_->client_env();
    // Emptied so that the program cannot fall back to an X display; a test that passes here has
    // really run on Wayland.
    env["DISPLAY"] = "";
    env["GDK_BACKEND"] = "wayland";
    env["XDG_SESSION_TYPE"] = "wayland";
    return env;
  }

  bool has_window(const std::string& title) const {
    return wayland_ ? sway_window(title).has_value() : find_window(c_, title) != 0;
  }
  // Looked up again on every call: while the web view picks its visual, GTK may replace
  // the X window.
  void close(const std::string& title) const {
    if (wayland_) {
      // sway reads the title as a regular expression. The anchors demand the whole name, and a
      // title with characters special to such expressions would need escaping first. kill asks the
      // window to close, like the message that request_close sends.
      swaymsg({"[title=\"^" + title + "$\"]", "kill"});
    } else if (auto window = find_window(c_, title)) {
      request_close(c_, window);
    }
  }
  // sway's node for the window named `title` (Wayland only).
  std::optional<Json> sway_window(const std::string& title) const {
    // The last argument turns off exceptions: text that is not JSON, such as the empty output of a
    // failed swaymsg, gives a discarded value. The caller then sees no window, and a polling loop
    // simply tries again.
    auto tree = Json::parse(swaymsg({"-t", "get_tree"}), nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    const Json* node = find_node(tree, [&](const Json& n) {
      // Containers in sway's tree may have a null name, so the type is tested before the text. The
      // pid is what tells a program's window from a workspace or container that happens to have
      // the same name.
      return n.value("name", Json()).is_string() && n["name"] == title && n.contains("pid");
    });
    if (!node) return std::nullopt;
    // Returned as a copy, because node points into tree, which ends with this call.
    return *node;
  }
  // The desktop's own view of its windows, for a failure message.
  std::string describe() const {
    if (wayland_) return swaymsg({"-t", "get_tree"});
    // The process id in the name keeps test processes that run side by side from overwriting each
    // other's output.
    auto out = stdfs::temp_directory_path() / ("pelko-e2e-tree-" + std::to_string(::getpid()));
    Child tree({"xwininfo", "-display", xvfb_->display(), "-root", "-tree"}, {}, out);
    tree.wait_for_exit(std::chrono::seconds(10));
    auto text = read_text(out);
    stdfs::remove(out);
    return text;
  }

 private:
  std::string swaymsg(std::vector<std::string> args) const {
    // Calls share this one file, so they must not overlap. It is removed first so that a swaymsg
    // that writes nothing cannot pass off the previous call's reply as its own.
    auto out = wayland_->root() / "swaymsg.out";
    stdfs::remove(out);
    // The socket is named outright so that the command reaches this test's sway and not one that
    // the surrounding session's environment points to.
    args.insert(args.begin(), {"swaymsg", "-s", wayland_->ipc_socket()});
    Child run(args, {}, out);
    run.wait_for_exit(std::chrono::seconds(20));
    return read_text(out);
  }

  // Members are destroyed in reverse order, so the portal goes before the Wayland desktop whose
  // bus it was given. Keep shortcuts_ below wayland_.
  std::unique_ptr<WaylandDesktop> wayland_;
  std::unique_ptr<pelko::fakes::ShortcutsPortal> shortcuts_;
  std::unique_ptr<pelko::fakes::Xvfb> xvfb_;
  xcb_connection_t* c_ = nullptr;
};

// The order of the members matters. The desktop is up before the constructor's body needs it, and
// on destruction webdriver and driver go before the desktop they use, with the home directory
// last.
struct Program {
  TempDir home{"pelko-e2e-home"};
  Desktop desktop{1600, 1000};
  Child driver;
  std::unique_ptr<WebDriver> webdriver;
  stdfs::path clips = home.path / "Videos" / "Pelko Clips";
  // Empty means the page is ready. Otherwise it holds the reason of the first step that failed,
  // and the later members may be unset.
  std::string failure;

  Program() {
    if (!desktop.ok()) {
      failure = desktop.error();
      return;
    }
    stdfs::create_directories(clips);
    stdfs::create_directories(home.path / "outside");
    // The figures here are the ones the tests check: a 3 second clip and images 320 pixels wide.
    // faststart puts the index at the front of the file, so a player can read the duration without
    // fetching the end.
    if (!run_to_completion({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                            "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-movflags",
                            "+faststart", (clips / "clip.mp4").string()}) ||
        !run_to_completion({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                            "-frames:v", "1", (clips / "clip.jpg").string()})) {
      failure = "ffmpeg could not make the test clip";
      return;
    }
    // The same bytes as the permitted files, so when the page is refused one of these, the reason
    // can only be where the file lies, not what it contains.
    stdfs::copy_file(clips / "clip.jpg", home.path / "outside" / "secret.jpg");
    stdfs::copy_file(clips / "clip.mp4", home.path / "outside" / "secret.mp4");

    auto port = free_loopback_port();
    // The driver gets the program's environment because it is the driver that starts the program,
    // as its child.
    driver = Child({"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)},
                   program_env(home.path, desktop.env()), home.path / "driver.log");
    webdriver = std::make_unique<WebDriver>(port);
    if (!driver.running() || !webdriver->wait_ready(std::chrono::seconds(60))) {
      failure = "WebKitWebDriver did not start";
      return;
    }
    std::string error;
    if (!webdriver->new_session(kBinary, {"--automation"}, &error)) {
      failure = "no session: " + error + "\n" + read_text(home.path / "driver.log");
      return;
    }
    // The page counts as ready once it has finished loading and its bridge object exists. The
    // tests call pelko without checking for it, so both must hold before the first one runs.
    auto ready = webdriver->run_async(R"(
      while (!(window.pelko && document.readyState === 'complete')) await new Promise((r) => setTimeout(r, 50));
      return true;)");
    if (!ready.contains("ok")) failure = "the page did not load: " + ready.dump();
  }

  ~Program() {
    // The session is ended through the driver, so this has to come before the driver is stopped.
    // webdriver is null when the constructor gave up early.
    if (webdriver) webdriver->delete_session();
    driver.stop();
  }
};

Program* program = nullptr;

class RealWindow : public ::testing::Test {
 protected:
  // Runs once for the suite, not once for each test: starting the desktop, the encoder and the
  // session is slow. A failure is only recorded here and reported in SetUp.
  static void SetUpTestSuite() { program = new Program(); }
  static void TearDownTestSuite() {
    delete program;
    program = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so the bodies may use
    // program->webdriver without a null check.
    if (!program->failure.empty()) GTEST_FAIL() << program->failure;
  }
  // The body runs as an async function in the page, so it may await and return; args reach it as
  // `arguments`. A returned value comes back under "ok", which is why the tests assert that key
  // before reading anything else.
  static Json js(const std::string& body, const Json& args = Json::array()) {
    return program->webdriver->run_async(body, args);
  }
};

}  // namespace

TEST_F(RealWindow, BridgeAnswersEveryCallOnce) {
  // settle turns a rejected promise into an ordinary value. Without it the first refused command
  // would end the script and the answers after it would be lost.
  auto got = js(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return {
      version: await settle(pelko.invoke('app_version')),
      unknown: await settle(pelko.invoke('nope')),
      bytes: await settle(pelko.invoke('app_version', new Uint8Array([1, 2, 3]))),
      title: await settle(pelko.invoke('plugin:window|title')),
      size: await settle(pelko.invoke('plugin:window|outer_size')),
      show: await settle(pelko.invoke('plugin:window|show')),
      shortcut: await settle(pelko.invoke('plugin:global-shortcut|register', { shortcut: 'F9' })),
      openPath: await settle(pelko.invoke('plugin:opener|open_path', { path: '/etc/passwd' })),
      badUrl: await settle(pelko.invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' })),
    };)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  EXPECT_EQ(r["version"], Json({{"ok", PELKO_VERSION}}));
  // Two kinds of refusal are told apart: a name with no command behind it is not found, while the
  // plugin commands below are recognised by the bridge's policy and answered with not allowed.
  EXPECT_EQ(r["unknown"], Json({{"err", "Command nope not found"}}));
  // Raw bytes in place of an arguments object must not upset a command that takes no arguments.
  EXPECT_EQ(r["bytes"], Json({{"ok", PELKO_VERSION}}));
  EXPECT_EQ(r["title"], Json({{"ok", "Pelko Clips"}}));
  // The size the window opens at, well inside the 1600 by 1000 desktop. ScreenshotShowsThePage
  // expects the same 1280 by 800.
  EXPECT_EQ(r["size"]["ok"]["width"], 1280) << r["size"];
  EXPECT_EQ(r["size"]["ok"]["height"], 800) << r["size"];
  EXPECT_EQ(r["show"], Json({{"err", "plugin:window|show is not allowed"}}));
  EXPECT_EQ(r["shortcut"], Json({{"err", "plugin:global-shortcut|register is not allowed"}}));
  EXPECT_EQ(r["openPath"], Json({{"err", "plugin:opener|open_path is not allowed"}}));
  EXPECT_TRUE(r["badUrl"].contains("err")) << r["badUrl"];
}

TEST_F(RealWindow, StartAtLogOnAndTheUpdaterAnswerThePage) {
  // The calls are awaited one after another because each state depends on the call before it. The
  // first answer is false since the home directory is new, and the disable at the end leaves
  // autostart as it was found.
  auto got = js(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const before = await settle(pelko.invoke('plugin:autostart|is_enabled'));
    const enable = await settle(pelko.invoke('plugin:autostart|enable'));
    const during = await settle(pelko.invoke('plugin:autostart|is_enabled'));
    const disable = await settle(pelko.invoke('plugin:autostart|disable'));
    const after = await settle(pelko.invoke('plugin:autostart|is_enabled'));
    const check = await settle(pelko.invoke('plugin:updater|check'));
    const install = await settle(pelko.invoke('plugin:updater|install'));
    return { before, enable, during, disable, after, check, install };)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  EXPECT_EQ(r["before"], Json({{"ok", false}}));
  EXPECT_EQ(r["enable"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["during"], Json({{"ok", true}}));
  EXPECT_EQ(r["disable"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["after"], Json({{"ok", false}}));
  // This build names no update address: the page is told so, nothing is fetched.
  EXPECT_EQ(r["check"], Json({{"err", "updates are not configured in this build"}}));
  EXPECT_EQ(r["install"], Json({{"err", "there is no verified update to install; download it first"}}));
}

TEST_F(RealWindow, EventsReachListenersUntilUnlisten) {
  // An event may arrive after emit has been answered, hence the two pauses. The first lets payload
  // 1 land before unlisten; the second gives payload 2 time to show up in seen, where it would
  // fail the test.
  auto got = js(R"(
    const seen = [];
    const unlisten = pelko.listen('test:ping', (payload) => seen.push(payload));
    await pelko.invoke('plugin:event|emit', { event: 'test:ping', payload: { n: 1 } });
    await new Promise((r) => setTimeout(r, 100));
    unlisten();
    await pelko.invoke('plugin:event|emit', { event: 'test:ping', payload: 2 });
    const bad = await pelko.invoke('plugin:event|emit', { event: 'bad name', payload: 3 }).then(() => 'sent', (e) => e);
    await new Promise((r) => setTimeout(r, 100));
    return { seen, bad };)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["seen"], Json::parse(R"([{"n":1}])"));
  EXPECT_EQ(got["ok"]["bad"], "invalid event name: bad name");
}

TEST_F(RealWindow, ScriptsFromOutsideThePageAreBlocked) {
  // load settles on the script's load or error event. An inline script fires neither when it is
  // blocked, so for that one the result is read after 200 ms from the variable the script would
  // have set.
  auto got = js(R"(
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
    const load = (setup) => new Promise((resolve) => {
      const s = document.createElement('script');
      setup(s);
      s.onload = () => resolve('loaded');
      s.onerror = () => resolve('blocked');
      document.head.appendChild(s);
      if (!s.src) setTimeout(() => resolve(window.__inline ? 'ran' : 'blocked'), 200);
    });
    const remote = await load((s) => { s.src = 'http://127.0.0.1:9/evil.js'; });
    const data = await load((s) => { s.src = 'data:text/javascript,window.__data=1'; });
    const inline = await load((s) => { s.textContent = 'window.__inline = 1'; });
    await new Promise((r) => setTimeout(r, 100));
    return { remote, data, inline, violations: violations.length, dataRan: !!window.__data };)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  EXPECT_EQ(r["remote"], "blocked");
  EXPECT_EQ(r["data"], "blocked");
  EXPECT_EQ(r["inline"], "blocked");
  EXPECT_FALSE(r["dataRan"].get<bool>());
  // One violation for each of the three scripts. This is what proves the policy at work: the
  // remote script would also report an error if its port merely refused the connection.
  EXPECT_GE(r["violations"].get<int>(), 3);
}

TEST_F(RealWindow, ScreenshotShowsThePage) {
  // Without compositing, WebKit answers a snapshot with the next paint, and an idle page
  // paints nothing: a mark that changes for two seconds gives it paints to answer with.
  js(R"(
    const mark = document.createElement('div');
    mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01';
    document.body.append(mark);
    let n = 0;
    const t = setInterval(() => {
      mark.style.opacity = n++ % 2 ? '0.01' : '0.02';
      if (n > 40) { clearInterval(t); mark.remove(); }
    }, 50);
    return true;
  )");
  // The script above returns at once and leaves its timer running. The mark goes at the 41st tick,
  // 41 × 50 ms or about two seconds, so the snapshot has to be requested straight away.
  auto png = program->webdriver->screenshot();
  ASSERT_TRUE(png);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  // The loader owns this image, and px below points into it. Both are valid only until the loader
  // is released, after the sampling loop.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* px = gdk_pixbuf_read_pixels(image);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) {
      // Rows are reached by stride because they may be padded beyond width × channels. Every
      // fourth pixel both ways gives 320 × 200 = 64,000 samples of a 1280 by 800 page. Red, green
      // and blue are packed into one number, so 255, 0, 16 becomes 0xff0010; an alpha channel is
      // left out.
      const guchar* p = px + y * stride + x * channels;
      colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
    }
  g_object_unref(loader);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
  // A blank or single-colour window has a handful of colours; text and panels give many.
  EXPECT_GT(colours.size(), 20u);
}

TEST_F(RealWindow, ClipPlaysAndSeeksThroughTheMediaDoor) {
  // crossOrigin is needed because the frame is drawn to a canvas: without permission from the
  // media server the canvas would be tainted and getImageData would throw. The clip is muted so
  // that play() works without a user's click. After seeking to 2 and back to 0.5 it plays past 1
  // second, so the frame examined comes from real playback. Of its 32 × 24 = 768 pixels, those
  // whose three colours add up to more than 60 count as lit.
  auto got =
      js(R"(
    const [clip, outside] = arguments;
    const open = (path) => new Promise((resolve) => {
      const v = document.createElement('video');
      v.muted = true;
      v.crossOrigin = 'anonymous';
      v.preload = 'auto';
      v.onloadedmetadata = () => resolve(v);
      v.onerror = () => resolve(null);
      v.src = pelko.mediaUrl(path);
      document.body.appendChild(v);
    });
    const v = await open(clip);
    if (!v) return { error: 'the clip did not load' };
    const duration = v.duration;
    await new Promise((resolve) => { v.onseeked = resolve; v.currentTime = 2; });
    const seekedTo = v.currentTime;
    await new Promise((resolve) => { v.currentTime = 0.5; v.onseeked = resolve; });
    await v.play();
    await new Promise((resolve) => { v.ontimeupdate = () => { if (v.currentTime > 1) resolve(); }; });
    v.pause();
    const canvas = document.createElement('canvas');
    canvas.width = 32; canvas.height = 24;
    canvas.getContext('2d').drawImage(v, 0, 0, 32, 24);
    const pixels = canvas.getContext('2d').getImageData(0, 0, 32, 24).data;
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 60) lit++;
    const refused = await open(outside);
    return { duration, seekedTo, lit, refused: refused === null };)",
         Json::array({(program->clips / "clip.mp4").string(), (program->home.path / "outside/secret.mp4").string()}));
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  ASSERT_FALSE(r.contains("error")) << r;
  EXPECT_NEAR(r["duration"].get<double>(), 3.0, 0.1);
  // Landing on 2 seconds requires a real seek: a door that could only send the file from its start
  // would leave the position elsewhere.
  EXPECT_NEAR(r["seekedTo"].get<double>(), 2.0, 0.05);
  EXPECT_GT(r["lit"].get<int>(), 100);  // testsrc2 is colourful; a black frame is not
  EXPECT_TRUE(r["refused"].get<bool>());
}

TEST_F(RealWindow, ImagesLoadOnlyFromTheScope) {
  auto got =
      js(R"(
    const load = (path) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve('refused');
      img.src = pelko.assetUrl(path);
    });
    return { inside: await load(arguments[0]), outside: await load(arguments[1]) };)",
         Json::array({(program->clips / "clip.jpg").string(), (program->home.path / "outside/secret.jpg").string()}));
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  // The natural width is known only after decoding, so 320 shows that the real picture arrived and
  // not just some successful answer.
  EXPECT_EQ(got["ok"]["inside"], 320);
  EXPECT_EQ(got["ok"]["outside"], "refused");
}

TEST_F(RealWindow, DeepOrWrongTypedArgumentsAreRefusedAndTheWindowAnswers) {
  // raw goes round pelko.invoke and posts to the message handler itself, so the text arrives
  // exactly as built here. The deep value is tried as the whole arguments, as an event's payload
  // and inside the settings, since each passes through a different command.
  auto got = js(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    // What the bridge receives from a hostile page: 100,000 levels, about 200 KB.
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const raw = (c, a) => window.webkit.messageHandlers.pelko.postMessage({ c, a }).then(String);
    return {
      deepCommand: await raw('app_version', deep),
      deepFacility: await raw('plugin:event|emit', '{"event":"test:deep","payload":' + deep + '}'),
      deepInObject: await raw('set_settings', '{"settings":' + deep + '}'),
      directory: await settle(pelko.invoke('plugin:dialog|open', { directory: 1 })),
      filters: await settle(pelko.invoke('plugin:dialog|save', { filters: 'mp4' })),
      exitCode: await settle(pelko.invoke('plugin:process|exit', { code: 'now' })),
      url: await settle(pelko.invoke('plugin:opener|open_url', { url: 5 })),
      version: await settle(pelko.invoke('app_version')),
      title: await settle(pelko.invoke('plugin:window|title')),
    };)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  // The reply is read as the handler gives it: a leading 0 and then the error text, which
  // pelko.invoke would have turned into a rejection.
  EXPECT_EQ(r["deepCommand"], "0the arguments nest deeper than 128 levels");
  EXPECT_EQ(r["deepFacility"], "0the arguments nest deeper than 128 levels");
  EXPECT_EQ(r["deepInObject"], "0the arguments nest deeper than 128 levels");
  // The message names the argument, the command, the type found and the type wanted. A 1 is not
  // taken for true, nor "mp4" for a list with one entry.
  EXPECT_EQ(r["directory"],
            Json({{"err",
                   "invalid args `directory` for command `plugin:dialog|open`: invalid type: integer `1`, "
                   "expected a boolean"}}));
  EXPECT_EQ(r["filters"],
            Json({{"err",
                   "invalid args `filters` for command `plugin:dialog|save`: invalid type: string \"mp4\", "
                   "expected an array"}}));
  EXPECT_EQ(r["exitCode"],
            Json({{"err",
                   "invalid args `code` for command `plugin:process|exit`: invalid type: string \"now\", "
                   "expected an integer"}}));
  EXPECT_TRUE(r["url"].contains("err")) << r["url"];
  // Asked last on purpose. Had the deep input brought the program down, or had the exit command
  // gone ahead despite its wrong code, nobody would be left to answer these two.
  EXPECT_EQ(r["version"], Json({{"ok", PELKO_VERSION}}));
  EXPECT_EQ(r["title"], Json({{"ok", "Pelko Clips"}}));
}

namespace {

// The children of `parent` whose command name starts with `prefix`.
std::vector<pid_t> children_named(pid_t parent, std::string_view prefix) {
  std::vector<pid_t> found;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    // Directories whose names are all digits are processes; the rest of /proc is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_text(entry.path() / "stat");
    // A stat line reads like "41 (name) S 7 ...", where 41 is the process and 7 its parent. The
    // name may itself contain spaces and parentheses, so it is bounded by the first opening and
    // the last closing one. Text lacking either, such as an empty read of a process that has just
    // ended, is skipped.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    // The kernel keeps only 15 characters of a name, so a longer prefix would match nothing. The
    // state letter and the parent's id are the first two fields after the closing parenthesis.
    if (stat.compare(open + 1, prefix.size(), prefix) == 0 &&
        std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// The program the driver started (its child named pelko-clips).
std::optional<pid_t> program_pid(pid_t driver) {
  auto found = children_named(driver, "pelko-clips");
  if (found.empty()) return std::nullopt;
  return found.front();
}

int thread_count(pid_t pid) {
  auto status = read_text(stdfs::path("/proc") / std::to_string(pid) / "status");
  auto at = status.find("\nThreads:");
  // The 9 skips the newline and "Threads:"; atoi then passes over the blank before the number. The
  // newline in the search pins the match to the start of a line. -1 means that the count could not
  // be read.
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

}  // namespace

TEST_F(RealWindow, IdleConnectionsToTheMediaDoorLeaveTheWindowWorking) {
  auto pid = program_pid(program->driver.pid());
  ASSERT_TRUE(pid) << "the program's process was not found";
  auto url = js("return pelko.mediaUrl('/x');");
  ASSERT_TRUE(url.contains("ok")) << url.dump();
  auto text = url["ok"].get<std::string>();
  // stoi reads the digits after the last colon and stops at the first other character, so
  // "40123/abc" gives 40123. This relies on the URL having no colon after its port.
  auto port = static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
  // The baseline has to be taken before the first connection, because the checks at the end
  // compare differences and not totals.
  int threads_before = thread_count(*pid);

  std::vector<int> idle;
  // When no socket can be made the loop ends, as further tries would fail too; a refused
  // connection is just skipped. More than 1900 must succeed, so this process needs a descriptor
  // limit above that.
  for (int i = 0; i < 2000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    // The request line is exactly 16 bytes and lacks the blank line that ends a head, so the
    // server has to go on waiting. The odd-numbered connections send it and the others stay
    // silent, which covers both kinds of idling.
    if (i % 2) (void)!::write(fd, "GET / HTTP/1.1\r\n", 16);  // half of them start a head and stop
    idle.push_back(fd);
  }
  EXPECT_GT(idle.size(), 1900u);
  int threads_during = thread_count(*pid);

  auto got = js(R"(
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'auto';
    const loaded = await new Promise((resolve) => {
      v.onloadedmetadata = () => resolve(true);
      v.onerror = () => resolve(false);
      v.src = pelko.mediaUrl(arguments[0]);
      document.body.appendChild(v);
    });
    const duration = v.duration;
    v.remove();
    return { loaded, duration, version: await pelko.invoke('app_version') };)",
                Json::array({(program->clips / "clip.mp4").string()}));
  // Counted while the idle connections are still open, so it includes whatever playing the clip
  // added on top of them.
  int threads_after = thread_count(*pid);
  // Closed before the first ASSERT below, since a failed one returns from the test and would leave
  // the descriptors open for the tests that follow.
  for (int fd : idle) ::close(fd);

  std::printf("media door: %zu idle connections; program threads %d before, %d with them, %d after playing\n",
              idle.size(), threads_before, threads_during, threads_after);
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_TRUE(got["ok"]["loaded"].get<bool>()) << got.dump();
  EXPECT_NEAR(got["ok"]["duration"].get<double>(), 3.0, 0.1);
  EXPECT_EQ(got["ok"]["version"], PELKO_VERSION);
  // One loop and a few workers at most, however many connections came.
  EXPECT_LT(threads_during - threads_before, 20) << threads_before << " → " << threads_during;
  EXPECT_LT(threads_after - threads_before, 20) << threads_before << " → " << threads_after;
}

TEST_F(RealWindow, TheAssetScopeFollowsTheClipFolder) {
  auto moved = program->home.path / "moved clips";
  stdfs::create_directories(moved);
  stdfs::copy_file(program->clips / "clip.jpg", moved / "clip.jpg", stdfs::copy_options::overwrite_existing);
  // The random query makes each image URL new, so an answer from WebKit's cache cannot hide a
  // refusal. The settings are fetched whole, changed in one field and sent back whole, which
  // leaves the others as they were. The old folder is set again at the end because other tests
  // load their clips from it.
  auto got = js(R"(
    const [moved, movedImage, oldImage] = arguments;
    const load = (path) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve('refused');
      img.src = pelko.assetUrl(path) + '?' + Math.random();
    });
    const settings = await pelko.invoke('get_settings');
    const before = settings.clipDirectory;
    settings.clipDirectory = moved;
    await pelko.invoke('set_settings', { settings });
    const afterMove = { moved: await load(movedImage), old: await load(oldImage) };
    settings.clipDirectory = before;
    await pelko.invoke('set_settings', { settings });
    const afterReturn = { moved: await load(movedImage), old: await load(oldImage) };
    return { afterMove, afterReturn };)",
                Json::array({moved.string(), (moved / "clip.jpg").string(), (program->clips / "clip.jpg").string()}));
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  // Both directions matter: the new folder must open and the old one must close. The same image is
  // in both, so the folder alone decides.
  EXPECT_EQ(got["ok"]["afterMove"], Json({{"moved", 320}, {"old", "refused"}})) << got.dump();
  EXPECT_EQ(got["ok"]["afterReturn"], Json({{"moved", "refused"}, {"old", 320}})) << got.dump();
}

// A settings.json the program cannot read is moved aside, not overwritten, by the
// next settings change, and the page hears of it once.
TEST_F(RealWindow, AnUnreadableSettingsFileIsKeptAsideOnTheNextChange) {
  // This is under the XDG_CONFIG_HOME that program_env sets, so it is the running program's own
  // settings file.
  const auto folder = program->home.path / ".config" / "Pelko Clips";
  // Valid JSON, but with a word where fps needs a number. The other two values are of the kind a
  // user would be sorry to lose, which is why the file has to survive byte for byte.
  const std::string broken = R"({"clipDirectory": "/my/clips", "fps": "sixty", "bitrateMbps": 12})";
  stdfs::create_directories(folder);
  { std::ofstream(folder / "settings.json") << broken; }
  // Two changes are made to show that the file is moved once: the second finds the readable file
  // that the first wrote. Flipping soundCues twice also restores it. The pause lets a late event
  // arrive before the listener is removed.
  auto got = js(R"(
    const seen = [];
    const unlisten = pelko.listen('settings:kept-aside', (text) => seen.push(text));
    const settings = await pelko.invoke('get_settings');
    settings.soundCues = !settings.soundCues;
    await pelko.invoke('set_settings', { settings });
    settings.soundCues = !settings.soundCues;
    await pelko.invoke('set_settings', { settings });
    await new Promise((r) => setTimeout(r, 200));
    unlisten();
    return seen;)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  std::vector<stdfs::path> kept;
  for (const auto& e : stdfs::directory_iterator(folder))
    if (e.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) kept.push_back(e.path());
  // Matched by prefix because the end of the name varies. One file and not two: the second change
  // must not move the good file aside.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), broken);
  EXPECT_NE(read_text(folder / "settings.json").find("\"soundCues\""), std::string::npos);
  // The expected array has a single element, so a second message would fail the test too. The text
  // must give the full path, which is how the user can find the file again.
  EXPECT_EQ(got["ok"], Json::array({"settings.json could not be read, so the defaults were used; the file is kept as " +
                                    kept[0].string()}));
}

// The title bar's buttons and drag as the page calls them. Xvfb has no window manager and
// sway ignores minimise and maximise requests, so what holds everywhere is checked: each
// answers, the window stays where the desktop shows it at its size, and the page works on.
// The drag outside a press (no pointer here) must do nothing.
TEST_F(RealWindow, TitleBarCommandsAnswerAndTheWindowStays) {
  // toggle_maximize is sent twice so that the second undoes the first where the desktop obeys; r
  // keeps the answer to the second. The half second gives the desktop time to act before state and
  // size are read.
  auto got = js(R"(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    const r = {};
    for (const op of ['minimize', 'maximize', 'unmaximize', 'toggle_maximize', 'toggle_maximize', 'start_dragging'])
      r[op] = await settle(pelko.invoke('plugin:window|' + op));
    await new Promise((done) => setTimeout(done, 500));
    for (const query of ['is_maximized', 'is_minimized', 'outer_size'])
      r[query] = await settle(pelko.invoke('plugin:window|' + query));
    r.version = await settle(pelko.invoke('app_version'));
    return r;)");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const auto& r = got["ok"];
  for (const char* op : {"minimize", "maximize", "unmaximize", "toggle_maximize", "start_dragging"})
    EXPECT_EQ(r[op], Json({{"ok", nullptr}})) << op;
  EXPECT_TRUE(r["is_maximized"]["ok"].is_boolean()) << r;
  EXPECT_TRUE(r["is_minimized"]["ok"].is_boolean()) << r;
  EXPECT_EQ(r["version"], Json({{"ok", PELKO_VERSION}}));
  ASSERT_TRUE(program->desktop.has_window("Pelko Clips")) << program->desktop.describe();
  if (program->desktop.wayland()) {
    auto window = program->desktop.sway_window("Pelko Clips");
    ASSERT_TRUE(window);
    EXPECT_TRUE((*window)["visible"].get<bool>()) << *window;
    // window_rect is the content without the borders sway draws, so it is the part of sway's
    // geometry to compare with the size the program reports.
    EXPECT_EQ((*window)["window_rect"]["width"], r["outer_size"]["ok"]["width"]) << *window;
    EXPECT_EQ((*window)["window_rect"]["height"], r["outer_size"]["ok"]["height"]) << *window;
  }
}

// No desktop to reach: no X display, or on Wayland a socket that is not there.
TEST(StartUp, WithoutADisplayEndsWithStatus101) {
  TempDir home("pelko-e2e-nodisplay");
  std::map<std::string, std::string> none = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  // libwayland takes an absolute path as the socket itself and does not look in the runtime
  // directory, so no other desktop on the machine can be reached by chance.
  if (on_wayland())
    none = {{"DISPLAY", ""},
            {"WAYLAND_DISPLAY", (home.path / "no-such-socket").string()},
            {"GDK_BACKEND", "wayland"},
            {"XDG_SESSION_TYPE", "wayland"}};
  Child app({kBinary}, program_env(home.path, none), home.path / "app.log");
  // Without a status the program was still running after a minute, which fails at the ASSERT and
  // not at the comparison with 101.
  auto status = app.wait_for_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 101);
  // The line must be the first thing the program writes. The reason after the colon is not
  // compared.
  EXPECT_TRUE(read_text(home.path / "app.log").starts_with("error while running Pelko Clips: "))
      << read_text(home.path / "app.log");
}

// The program alone on a desktop of its own, without a driver.
struct LoneProgram {
  explicit LoneProgram(const std::string& tag) : home(tag) {
    // Started only when the desktop is up. When it is not, app stays a Child that runs nothing and
    // ok() is false.
    if (desktop.ok()) app = Child({kBinary}, program_env(home.path, desktop.env()), home.path / "app.log");
  }
  bool ok() const { return desktop.ok() && app.running(); }
  std::string log() const { return read_text(home.path / "app.log"); }

  // Declared in this order so that on destruction the program goes first, then the desktop it is
  // shown on, then the directory it writes to.
  TempDir home;
  Desktop desktop{1600, 1000};
  Child app;
};

TEST(Exit, ClosingTheWindowEndsTheProcessCleanly) {
  LoneProgram lone("pelko-e2e-close");
  ASSERT_TRUE(lone.ok()) << lone.desktop.error();
  // The names are bound by position to the three members of LoneProgram, so adding or reordering
  // members there breaks this line and the same one in the page process test.
  auto& [home, desktop, app] = lone;
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {  // the window appears once setup has run
    shown = desktop.has_window("Pelko Clips");
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(shown) << lone.log();
  std::optional<int> status;
  // A request may go to an X window that GTK is just replacing and be lost, so it is repeated with
  // a fresh lookup: up to 30 times, 2 seconds apart, a minute in all.
  for (int i = 0; i < 30 && !status; ++i) {
    desktop.close("Pelko Clips");
    status = app.wait_for_exit(std::chrono::seconds(2));
  }
  std::string tree;
  // The evidence has to be collected here, while the process still hangs: the ASSERT below returns
  // from the test and so destroys the program and its desktop. gdb writes the innermost 12 frames
  // of each thread.
  if (!status) {
    tree = desktop.describe();
    Child stack({"gdb", "-p", std::to_string(app.pid()), "-batch", "-ex", "thread apply all bt 12"}, {},
                home.path / "gdb.log");
    stack.wait_for_exit(std::chrono::seconds(60));
  }
  ASSERT_TRUE(status) << "still running after the window closed\n"
                      << lone.log() << tree << read_text(home.path / "gdb.log");
  EXPECT_EQ(*status, 0) << lone.log();
  // The C++ runtime prints this word when an uncaught exception ends a process, so its absence is
  // checked in addition to the status.
  EXPECT_EQ(lone.log().find("terminate"), std::string::npos) << lone.log();
}

TEST_F(RealWindow, DialogCommandWaitsWithoutHoldingTheLoop) {
  // The promise is kept on window for the later scripts to wait on. Returning it here would make
  // this call wait for the dialog to be closed, which happens further down.
  auto started = js(R"(
    window.__picked = pelko.invoke('pick_music').then((v) => ({ ok: v }), (e) => ({ err: e }));
    return true;)");
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string title = "Choose a music track";
  bool shown = false;
  for (int i = 0; i < 300 && !shown; ++i) {
    shown = program->desktop.has_window(title);
    if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(shown) << program->desktop.describe();
  // The dialog is open and its command unanswered; other commands are still served.
  auto meanwhile = js(R"(
    const state = await Promise.race([window.__picked.then(() => 'answered'), Promise.resolve('pending')]);
    return { state, version: await pelko.invoke('app_version') };)");
  EXPECT_EQ(meanwhile["ok"]["state"], "pending") << meanwhile.dump();
  EXPECT_EQ(meanwhile["ok"]["version"], PELKO_VERSION) << meanwhile.dump();
  Json picked;
  // Each round asks the dialog to close and gives the command 2 seconds to settle; "waiting" means
  // it has not, and the request is repeated. If the dialog was not shown the loop is skipped,
  // picked stays null, and the check below fails without further waiting.
  for (int i = 0; i < 30 && shown; ++i) {  // closing it cancels: the reply is null
    program->desktop.close(title);
    picked = js(R"(
      const settled = await Promise.race([window.__picked, new Promise((r) => setTimeout(() => r('waiting'), 2000))]);
      return settled;)");
    if (picked["ok"] != "waiting") break;
  }
  // The reply is wrapped twice: run_async's "ok" is taken off here, and the "ok" inside is the one
  // the first script put round the command's answer.
  EXPECT_EQ(picked["ok"], Json::parse(R"({"ok":null})")) << picked.dump();
}

namespace {

// How many colours the screen shows, sampled: a page draws dozens, an empty view one.
std::size_t screen_colours(xcb_connection_t* c) {
  const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // An image of the root window holds what the screen shows, program windows included. ~0u asks
  // for all colour planes.
  auto* image = xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                                  screen->width_in_pixels, screen->height_in_pixels, ~0u),
                                    nullptr);
  if (!image) return 0;
  std::set<std::uint32_t> colours;
  const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
  auto count = static_cast<std::size_t>(xcb_get_image_data_length(image)) / 4;
  // At 4 bytes a pixel, the 1600 by 1000 screen has 1,600,000 pixels, and a step of 97 samples
  // about 16,500 of them. 97 shares no factor with 1600, so the samples shift across the columns
  // from row to row. The mask drops the top byte, which is not part of the colour.
  for (std::size_t i = 0; i < count; i += 97) colours.insert(pixels[i] & 0xffffff);
  free(image);
  return colours.size();
}

// Paints the whole screen black over every window, as if nothing had been drawn: only
// a window that draws again shows its content.
void blank_screen(xcb_connection_t* c) {
  const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_gcontext_t gc = xcb_generate_id(c);
  // The values must come in the order of their mask bits, foreground before subwindow mode.
  // Including inferiors lets the fill cover the windows; by default, drawing on the root is
  // clipped around them.
  std::uint32_t values[] = {screen->black_pixel, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(c, gc, screen->root, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
  xcb_rectangle_t all{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  xcb_poly_fill_rectangle(c, screen->root, gc, 1, &all);
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: the fill is done
}

}  // namespace

// A crashed page comes back by itself, a few times; one that keeps dying is left.
TEST(PageProcess, APageWhoseProcessDiesIsLoadedAgainThreeTimesAMinute) {
  LoneProgram lone("pelko-e2e-page-process");
  ASSERT_TRUE(lone.ok()) << lone.desktop.error();
  auto& [home, desktop, app] = lone;
  // The screen's pixels are read with X requests. A Wayland client cannot read other
  // clients' pixels (sway's screencopy is for the portal), so there each page is
  // awaited by the program's word that it has loaded. (A web process killed while it
  // is still being launched ends the whole program inside WebKit.)
  xcb_connection_t* c = desktop.x();
  // Counts how often the message occurs in the log so far. The log only grows, so the number tells
  // which load of the page has been reached: 1 for the first, 2 after one reload.
  auto loads = [&] {
    auto text = lone.log();
    int n = 0;
    for (auto at = text.find("the page has loaded"); at != std::string::npos;
         at = text.find("the page has loaded", at + 1))
      ++n;
    return n;
  };
  // Asks every 100 ms, and once more after the limit, so that a condition fulfilled during the
  // last sleep still counts. done may also act: one caller stores the process it finds, another
  // blanks the screen.
  auto wait_for = [](auto done, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  };
  std::set<pid_t> killed;
  // A killed process can still be listed in /proc until its parent collects it, hence the set of
  // those already dealt with. The prefix stops short of the full name because the kernel cuts
  // names at 15 characters. 0 stands for none found.
  auto fresh_web_process = [&] {
    for (pid_t p : children_named(app.pid(), "WebKitWebProc"))
      if (!killed.contains(p)) return p;
    return pid_t{0};
  };
  // The first three deaths must each be followed by a reload and the fourth must not: one first
  // load and three reloads make the four pages killed here.
  for (int death = 1; death <= 4; ++death) {
    pid_t web = 0;
    ASSERT_TRUE(wait_for([&] { return (web = fresh_web_process()) != 0; }, std::chrono::seconds(60)))
        << "death " << death << ": no web process\n"
        << lone.log();
    // The process exists before its page does, so the matching load is awaited as well: the third
    // death needs three loads. On X the page must also be visible, with more than 20 sampled
    // colours.
    ASSERT_TRUE(wait_for([&] { return loads() >= death && (!c || screen_colours(c) > 20); }, std::chrono::seconds(60)))
        << "death " << death << ": the page was not drawn\n"
        << lone.log();
    ::kill(web, SIGKILL);
    killed.insert(web);
    // Gives the program a moment to notice the death before the screen is blanked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!c) continue;
    // What the dead page left goes, so that what shows next is its successor's drawing. A
    // last frame of the dead page that a loaded machine presents late may land on the
    // blank: it is blanked again, until the successor has loaded and draws for itself.
    ASSERT_TRUE(wait_for(
        [&] {
          // After the first kill, a second load means the successor is there and blanking must
          // stop, or it would wipe out the new page. After the fourth no further load comes, so
          // the wait ends through the blank screen instead.
          if (loads() > death) return true;
          blank_screen(c);
          return screen_colours(c) <= 2;
        },
        std::chrono::seconds(10)))
        << "death " << death << ": the screen does not stay blank\n"
        << lone.log();
  }
  // The fourth death within the minute: no new process.
  EXPECT_FALSE(wait_for([&] { return fresh_web_process() != 0; }, std::chrono::seconds(3)));
  // Read after the three seconds above, so the program has had time to write its verdict on the
  // fourth death.
  auto log = lone.log();
  std::size_t reloads = 0;
  for (auto at = log.find("loading the page again"); at != std::string::npos;
       at = log.find("loading the page again", at + 1))
    ++reloads;
  EXPECT_EQ(reloads, 3u) << log;
  // This line is written only if the four deaths fall within one minute, so the rounds above have
  // to be quick: longer pauses in the loop could change the outcome.
  EXPECT_NE(log.find("4 times in a minute, so it is not loaded again"), std::string::npos) << log;
}
