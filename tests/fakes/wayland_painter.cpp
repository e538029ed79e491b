// A Wayland client for tests: one xdg-shell window (sway tiles it over the whole output)
// that draws a moving picture in shared memory on an absolute clock, so every frame
// differs from the one before.
//
//   pelko_wayland_painter FPS [SECONDS]   draws FPS frames a second (0: one frame, then still)
// Needs WAYLAND_DISPLAY. Ends on SIGTERM, or after SECONDS.
#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A shared-memory image and its mapping. `busy` is set when it is committed and cleared by the
// compositor's release; in between, the pixels must not be written.
struct Buffer {
  wl_buffer* buffer = nullptr;
  std::uint32_t* pixels = nullptr;
  std::size_t bytes = 0;
  bool busy = false;
};

struct State {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  xdg_surface* xdg_surf = nullptr;
  wl_surface* surface = nullptr;
  int width = 0, height = 0;
  // Size last asked for by the compositor. The main loop compares it with width and height and
  // makes new buffers when they differ.
  int pending_width = 0, pending_height = 0;
  bool configured = false;
  bool closed = false;
  // Two, so that one can be drawn while the compositor still holds the other. The release
  // listeners keep pointers to these elements, so the State must not move.
  Buffer buffers[2];
};

// The signal handler does nothing but set this flag, which the main loop checks on every pass.
volatile std::sig_atomic_t stop_requested = 0;

void on_global(void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
  auto* s = static_cast<State*>(data);
  if (!std::strcmp(interface, wl_compositor_interface.name))
    s->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
  else if (!std::strcmp(interface, wl_shm_interface.name))
    s->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  else if (!std::strcmp(interface, xdg_wm_base_interface.name))
    s->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

// A client that leaves pings unanswered may be treated as hung.
void on_ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWm = {on_ping};

void on_surface_configure(void* data, xdg_surface* surf, uint32_t serial) {
  auto* s = static_cast<State*>(data);
  // xdg-shell wants the configure acknowledged before the commit that answers it.
  xdg_surface_ack_configure(surf, serial);
  s->configured = true;
}
const xdg_surface_listener kSurface = {on_surface_configure};

void on_toplevel_configure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* s = static_cast<State*>(data);
  // A zero size means that the client may choose, which gives 640x480.
  s->pending_width = w > 0 ? w : 640;
  s->pending_height = h > 0 ? h : 480;
}
void on_toplevel_close(void* data, xdg_toplevel*) { static_cast<State*>(data)->closed = true; }
const xdg_toplevel_listener kToplevel = {on_toplevel_configure, on_toplevel_close};

void on_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener kBuffer = {on_release};

// Replaces both buffers with ones of the current size; false when the memory cannot be made or
// mapped.
bool make_buffers(State& s) {
  for (auto& b : s.buffers) {
    if (b.buffer) {
      wl_buffer_destroy(b.buffer);
      munmap(b.pixels, b.bytes);
      b = Buffer{};
    }
    const int stride = s.width * 4;
    // Four bytes a pixel with no padding between rows: 640x480 has a stride of 2560 and takes
    // 1228800 bytes. paint relies on this when it steps by width.
    b.bytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(s.height);
    int fd = memfd_create("painter", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(b.bytes)) != 0) return false;
    b.pixels = static_cast<std::uint32_t*>(mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (b.pixels == MAP_FAILED) return false;
    wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, static_cast<int32_t>(b.bytes));
    b.buffer = wl_shm_pool_create_buffer(pool, 0, s.width, s.height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(b.buffer, &kBuffer, &b);
    // The buffer keeps the pool's memory alive and the mapping outlives its descriptor, so both
    // can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
  }
  return true;
}

// Horizontal bands that scroll by 8 rows a frame, and a bright block that moves across.
void paint(const State& s, Buffer& b, std::uint64_t frame) {
  for (int y = 0; y < s.height; ++y) {
    // Bands are 32 rows high, so a row moves on to the next band every four frames: row 0 is in
    // band 0 at frame 0 and in band 1 at frame 4.
    std::uint32_t band = static_cast<std::uint32_t>((static_cast<std::uint64_t>(y) + frame * 8) / 32);
    // The unsigned product wraps and scatters neighbouring bands over different colours. The mask
    // holds each channel to 127 or less, so the white block stands out.
    std::uint32_t rgb = (band * 2654435761u) & 0x7f7f7fu;
    std::fill_n(b.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width), s.width, rgb);
  }
  const int block = std::max(16, s.height / 8);
  // At 1280x720 the block is 90 wide and the modulus 1190: frame 74 puts it at 1184, and frame 75
  // wraps it to 10. The max keeps the modulus from being zero.
  const int x0 = static_cast<int>((frame * 16) % static_cast<std::uint64_t>(std::max(1, s.width - block)));
  for (int y = 0; y < std::min(block, s.height); ++y)
    std::fill_n(b.pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) + x0, block, 0xffffffu);
}

double now_seconds() {
  // A monotonic clock, so setting the system time does not disturb the frame schedule.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // atof gives 0 for text that is not a number, which means a still picture here and no time limit
  // for SECONDS.
  const double fps = argc > 1 ? std::atof(argv[1]) : 30;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0;
  std::signal(SIGTERM, [](int) { stop_requested = 1; });
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "painter: cannot connect to the Wayland display\n");
    return 1;
  }
  State s;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &s);
  // Waits until the server has handled the registry request, so on_global has seen the existing
  // globals before they are checked.
  wl_display_roundtrip(display);
  if (!s.compositor || !s.shm || !s.wm) {
    std::fprintf(stderr, "painter: the compositor lacks wl_shm or xdg-shell\n");
    return 1;
  }
  xdg_wm_base_add_listener(s.wm, &kWm, nullptr);
  s.surface = wl_compositor_create_surface(s.compositor);
  s.xdg_surf = xdg_wm_base_get_xdg_surface(s.wm, s.surface);
  xdg_surface_add_listener(s.xdg_surf, &kSurface, &s);
  xdg_toplevel* top = xdg_surface_get_toplevel(s.xdg_surf);
  xdg_toplevel_add_listener(top, &kToplevel, &s);
  xdg_toplevel_set_title(top, "Pelko painter");
  // An empty commit asks for the first configure; xdg-shell forbids attaching a buffer before that
  // has arrived.
  wl_surface_commit(s.surface);
  while (!s.configured && wl_display_dispatch(display) >= 0) {}

  const double start = now_seconds();
  std::uint64_t frame = 0;
  bool drew_once = false;
  while (!stop_requested && !s.closed && (seconds <= 0 || now_seconds() - start < seconds)) {
    // True on the first pass as well, as width and height start at 0. Clearing drew_once makes a
    // still picture get drawn again at the new size.
    if (s.pending_width != s.width || s.pending_height != s.height) {
      s.width = s.pending_width;
      s.height = s.pending_height;
      if (!make_buffers(s)) return 1;
      drew_once = false;
    }
    // Frame n is due at start + n / fps, so at 30 FPS frame 3 is due after 0.1 s. Counting from
    // the start keeps small delays from adding up; a late painter draws one frame a pass until it
    // has caught up.
    const bool due = fps > 0 ? now_seconds() - start >= static_cast<double>(frame) / fps : !drew_once;
    // With both buffers busy nothing is drawn and the frame number stands still until a release
    // comes in.
    Buffer* free_buffer = !s.buffers[0].busy ? &s.buffers[0] : !s.buffers[1].busy ? &s.buffers[1] : nullptr;
    if (due && free_buffer) {
      paint(s, *free_buffer, frame);
      wl_surface_attach(s.surface, free_buffer->buffer, 0, 0);
      wl_surface_damage(s.surface, 0, 0, s.width, s.height);
      wl_surface_commit(s.surface);
      free_buffer->busy = true;
      drew_once = true;
      ++frame;
    }
    // Requests sit in the client's own queue until flushed; without this the compositor might not
    // see the commit before poll sleeps.
    wl_display_flush(display);
    int wait_ms = 50;
    if (fps > 0) {
      const double next = start + static_cast<double>(frame) / fps;
      // An overdue frame gives 0. A longer gap is cut to 50 ms, so at 10 FPS the loop wakes in
      // between and looks at the stop flag and the time limit.
      wait_ms = std::clamp(static_cast<int>((next - now_seconds()) * 1000.0), 0, 50);
    }
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      // Called only once the socket has something to read, as dispatch would otherwise block. A
      // negative result means that the connection is lost.
      if (wl_display_dispatch(display) < 0) break;
    } else {
      wl_display_dispatch_pending(display);
    }
  }
  wl_display_disconnect(display);
  return 0;
}
