#pragma once
// Test harness for code that talks to an X server.
//
// Xvfb: starts a private `Xvfb -displayfd FD -screen 0 WxHx24 -nolisten tcp`, which picks a
// free display number itself and writes it to FD once it accepts clients; the destructor
// stops that one process by its pid (SIGTERM, then waitpid).
//
// XClientFixture: a forked child process with its own xcb connection that creates and
// drives windows on command (titles, sizes, types, override-redirect, map state, solid
// colours, resizes, destruction) and can play a tiny window manager by writing
// _NET_CLIENT_LIST / _NET_CLIENT_LIST_STACKING and _NET_ACTIVE_WINDOW on the root. Being
// another process matters: the program leaves out windows of its own pid. Each command is
// answered after the child has flushed and synced with the server, so the effect is
// visible to other clients once a call returns.
//
// Fork before the test process starts threads of its own (create the fixture first).
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace pelko::fakes {

class Xvfb {
 public:
  explicit Xvfb(int width = 1280, int height = 720) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // The child needs the write end without CLOEXEC; dup it to a fixed number.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return;
    }
    pid_ = pid;
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    // Generous limit: a failed start must not hang the suite.
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1) {
      if (c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", the value for DISPLAY.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Sets DISPLAY for the scope and puts the old value back afterwards.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::string& value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", value.c_str(), 1);
  }
  ~ScopedDisplay() {
    if (old_)
      setenv("DISPLAY", old_->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

struct FixtureWindow {
  std::string title;
  int width = 640;
  int height = 480;
  int x = 0;
  int y = 0;
  std::uint32_t rgb = 0x336699;  // solid fill, 0xRRGGBB
  bool override_redirect = false;
  bool map = true;
  std::string type;                           // "" or an EWMH type suffix such as "UTILITY", "NORMAL"
  bool set_pid = true;                        // write _NET_WM_PID of the fixture process
  bool legacy_name = false;                   // WM_NAME only, no _NET_WM_NAME
  std::optional<std::uint32_t> pid_override;  // write this _NET_WM_PID instead
  // No background: the server leaves exposed areas as they were (as for toolkit
  // windows); with paint_on_expose the client repaints them on Expose.
  bool no_background = false;
  bool paint_on_expose = false;
};

class XClientFixture {
 public:
  explicit XClientFixture(const std::string& display) {
    int to_child[2], to_parent[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(to_parent, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
      close(to_child[1]);
      close(to_parent[0]);
      _exit(child_main(display, to_child[0], to_parent[1]));
    }
    close(to_child[0]);
    close(to_parent[1]);
    pid_ = pid;
    out_ = to_child[1];
    in_ = to_parent[0];
    ok_ = request("hello").has_value();
  }
  ~XClientFixture() {
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  XClientFixture(const XClientFixture&) = delete;
  XClientFixture& operator=(const XClientFixture&) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }

  // Returns the new window's XID, or 0 on failure.
  std::uint32_t create(const FixtureWindow& w) {
    std::string cmd = "create " + std::to_string(w.width) + " " + std::to_string(w.height) + " " + std::to_string(w.x) +
                      " " + std::to_string(w.y) + " " + std::to_string(w.rgb) + " " +
                      (w.override_redirect ? "1" : "0") + " " + (w.map ? "1" : "0") + " " + (w.set_pid ? "1" : "0") +
                      " " + (w.legacy_name ? "1" : "0") + " " + std::to_string(w.pid_override.value_or(0)) + " " +
                      (w.type.empty() ? "-" : w.type) + " " +
                      std::to_string((w.no_background ? 1 : 0) | (w.paint_on_expose ? 2 : 0)) + " " + w.title;
    auto r = request(cmd);
    return r ? static_cast<std::uint32_t>(std::strtoul(r->c_str(), nullptr, 10)) : 0;
  }
  bool fill(std::uint32_t window, std::uint32_t rgb) { return cmd("fill", window, rgb); }
  bool resize(std::uint32_t window, int width, int height) {
    return request("resize " + std::to_string(window) + " " + std::to_string(width) + " " + std::to_string(height))
        .has_value();
  }
  bool destroy(std::uint32_t window) { return cmd("destroy", window, 0); }
  bool map(std::uint32_t window) { return cmd("map", window, 0); }
  // Writes _NET_CLIENT_LIST and _NET_CLIENT_LIST_STACKING (both in the order given,
  // bottom to top) on the root, and marks the root as EWMH-managed; an empty list
  // removes them again (no window manager).
  bool set_client_list(const std::vector<std::uint32_t>& bottom_to_top) {
    std::string c = "clients";
    for (auto w : bottom_to_top) c += " " + std::to_string(w);
    return request(c).has_value();
  }
  bool set_active(std::uint32_t window) { return cmd("active", window, 0); }

 private:
  bool cmd(const char* name, std::uint32_t a, std::uint32_t b) {
    return request(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b)).has_value();
  }

  std::optional<std::string> request(const std::string& line) {
    if (out_ < 0) return std::nullopt;
    std::string l = line + "\n";
    if (write(out_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::nullopt;
    std::string reply;
    char c;
    pollfd p{in_, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(in_, &c, 1) == 1) {
      if (c == '\n') {
        if (reply.rfind("ok", 0) == 0) return reply.size() > 3 ? reply.substr(3) : std::string();
        return std::nullopt;
      }
      reply.push_back(c);
    }
    return std::nullopt;
  }

  static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  }

  static void paint(xcb_connection_t* c, xcb_window_t w, std::uint32_t rgb, int width, int height) {
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t r{0, 0, static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c, w, gc, 1, &r);
    xcb_free_gc(c, gc);
  }

  static void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  static int child_main(const std::string& display, int in, int out) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    struct Win {
      xcb_window_t id;
      int width, height;
      std::uint32_t rgb;
      bool paint_on_expose = false;
    };
    std::vector<Win> windows;
    auto find = [&](xcb_window_t id) -> Win* {
      for (auto& w : windows)
        if (w.id == id) return &w;
      return nullptr;
    };
    auto reply = [&](const std::string& s) {
      std::string l = s + "\n";
      return write(out, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    };
    // Repaints what the server exposed, as a toolkit client does.
    auto serve_exposes = [&] {
      bool any = false;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        if ((ev->response_type & 0x7F) == XCB_EXPOSE) {
          Win* w = find(reinterpret_cast<xcb_expose_event_t*>(ev)->window);
          if (w && w->paint_on_expose) {
            paint(c, w->id, w->rgb, w->width, w->height);
            any = true;
          }
        }
        std::free(ev);
      }
      if (any) xcb_flush(c);
    };
    std::string line;
    char ch;
    while (true) {
      serve_exposes();
      pollfd fds[2] = {{in, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
      if (read(in, &ch, 1) != 1) break;
      if (ch != '\n') {
        line.push_back(ch);
        continue;
      }
      std::vector<std::string> words;
      std::string title;
      {
        std::size_t pos = 0;
        int n = 0;
        // "create" has 12 fixed words, then the title (which may hold blanks) to the end.
        while (pos <= line.size()) {
          if (!words.empty() && words[0] == "create" && n == 13) {
            title = line.substr(pos);
            break;
          }
          auto next = line.find(' ', pos);
          if (next == std::string::npos) next = line.size();
          words.push_back(line.substr(pos, next - pos));
          ++n;
          pos = next + 1;
        }
      }
      line.clear();
      if (words.empty()) continue;
      const std::string& op = words[0];
      auto num = [&](std::size_t i) -> std::uint32_t {
        return i < words.size() ? static_cast<std::uint32_t>(std::strtoul(words[i].c_str(), nullptr, 10)) : 0;
      };
      std::string result = "ok";
      if (op == "hello") {
      } else if (op == "create" && words.size() >= 13) {
        Win w{xcb_generate_id(c), static_cast<int>(num(1)), static_cast<int>(num(2)), num(5)};
        const bool no_background = (num(12) & 1) != 0;
        w.paint_on_expose = (num(12) & 2) != 0;
        std::uint32_t values[3] = {no_background ? static_cast<std::uint32_t>(XCB_BACK_PIXMAP_NONE) : w.rgb,
                                   num(6) ? 1u : 0u, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(
            c, XCB_COPY_FROM_PARENT, w.id, screen->root, static_cast<std::int16_t>(num(3)),
            static_cast<std::int16_t>(num(4)), w.width, w.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
            (no_background ? XCB_CW_BACK_PIXMAP : XCB_CW_BACK_PIXEL) | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
            values);
        if (num(9)) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(),
                              title.data());
        } else {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                              title.size(), title.data());
        }
        std::uint32_t pid = num(10) ? num(10) : static_cast<std::uint32_t>(getpid());
        if (num(8))
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
        if (words[11] != "-") {
          xcb_atom_t type = atom(c, ("_NET_WM_WINDOW_TYPE_" + words[11]).c_str());
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, w.id, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                              &type);
        }
        if (num(7)) xcb_map_window(c, w.id);
        windows.push_back(w);
        sync(c);
        if (num(7)) paint(c, w.id, w.rgb, w.width, w.height);
        result = "ok " + std::to_string(w.id);
      } else if (op == "fill") {
        if (Win* w = find(num(1))) {
          w->rgb = num(2);
          paint(c, w->id, w->rgb, w->width, w->height);
        } else {
          result = "err";
        }
      } else if (op == "resize") {
        if (Win* w = find(num(1))) {
          w->width = static_cast<int>(num(2));
          w->height = static_cast<int>(num(3));
          std::uint32_t size[2] = {num(2), num(3)};
          xcb_configure_window(c, w->id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
          sync(c);
          paint(c, w->id, w->rgb, w->width, w->height);
        } else {
          result = "err";
        }
      } else if (op == "map") {
        if (Win* w = find(num(1))) {
          xcb_map_window(c, w->id);
          sync(c);
          paint(c, w->id, w->rgb, w->width, w->height);
        }
      } else if (op == "destroy") {
        xcb_destroy_window(c, num(1));
        std::erase_if(windows, [&](const Win& w) { return w.id == num(1); });
      } else if (op == "clients") {
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 1; i < words.size(); ++i) ids.push_back(num(i));
        if (ids.empty()) {
          for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"})
            xcb_delete_property(c, screen->root, atom(c, name));
          sync(c);
          if (!reply(result)) break;
          continue;
        }
        xcb_window_t check = screen->root;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(c, "_NET_SUPPORTING_WM_CHECK"),
                            XCB_ATOM_WINDOW, 32, 1, &check);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(c, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                            ids.size(), ids.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(c, "_NET_CLIENT_LIST_STACKING"),
                            XCB_ATOM_WINDOW, 32, ids.size(), ids.data());
      } else if (op == "active") {
        std::uint32_t id = num(1);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32,
                            1, &id);
      } else {
        result = "err";
      }
      sync(c);
      if (!reply(result)) break;
    }
    xcb_disconnect(c);
    return 0;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool ok_ = false;
};

}  // namespace pelko::fakes
