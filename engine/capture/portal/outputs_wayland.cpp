// The compositor's outputs: wl_output for the current mode, xdg-output for the name,
// description and logical position (wl_output 4 names them too; either is taken).
#include "engine/capture/portal/portal.h"

#include "xdg-output-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace pelko::capture::portal {

namespace {

// One output being collected. Its address is handed to libwayland as listener data, so it must not
// move while events can still arrive.
struct Bound {
  Output facts;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
};

// Each Bound is held through a pointer because growth of the vector would otherwise move it and
// leave the listener data dangling.
struct Registry {
  std::vector<std::unique_ptr<Bound>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

// Ignored events still need a handler: libwayland aborts when an event arrives for a listener slot
// that is null.
void on_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*, int32_t) {}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t refresh) {
  auto* b = static_cast<Bound*>(data);
  // A compositor may also announce modes that are not in use; without this test the last one sent
  // would win.
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  b->facts.width = width;
  b->facts.height = height;
  b->facts.refresh_mhz = refresh > 0 ? static_cast<std::uint32_t>(refresh) : 0;
}
void on_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, int32_t) {}
void on_name(void* data, wl_output*, const char* name) {
  auto* b = static_cast<Bound*>(data);
  // Fills a gap only, whereas the xdg-output handler overwrites, so the xdg-output name wins when
  // both arrive.
  if (b->facts.name.empty()) b->facts.name = name;
}
void on_description(void* data, wl_output*, const char* description) {
  auto* b = static_cast<Bound*>(data);
  if (b->facts.description.empty()) b->facts.description = description;
}
// The slots are positional and must follow the event order of the protocol.
const wl_output_listener kOutputListener = {on_geometry, on_mode, on_done, on_scale, on_name, on_description};

void on_xdg_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* b = static_cast<Bound*>(data);
  b->facts.x = x;
  b->facts.y = y;
}
void on_xdg_size(void*, zxdg_output_v1*, int32_t, int32_t) {}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) { static_cast<Bound*>(data)->facts.name = name; }
void on_xdg_description(void* data, zxdg_output_v1*, const char* description) {
  static_cast<Bound*>(data)->facts.description = description;
}
const zxdg_output_v1_listener kXdgListener = {on_xdg_position, on_xdg_size, on_xdg_done, on_xdg_name,
                                              on_xdg_description};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto b = std::make_unique<Bound>();
    b->facts.global = name;
    // Binding above the advertised version is a protocol error, and 4 is the highest version whose
    // events the listener covers. An output advertised at 3 is bound at 3 and sends no name or
    // description itself.
    b->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(b->output, &kOutputListener, b.get());
    r->outputs.push_back(std::move(b));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    r->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}
// A removal during the listing is ignored, since the registry lives for one outputs() call and the
// next call starts from a new list.
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

}  // namespace

XFailure desktop_failure(std::string what, int code) {
  return XFailure{.kind = XFailure::Kind::Desktop, .code = code, .subject = std::move(what)};
}

std::expected<std::vector<Output>, XFailure> outputs() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    // Read for the message only; an unset variable shows as an empty name.
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return std::unexpected(desktop_failure(std::string("cannot connect to the Wayland display \"") +
                                           (name ? name : "") + "\": " + std::strerror(errno)));
  }
  Registry r;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &r);
  // Globals, then the outputs' events, then the xdg-output events.
  bool ok = wl_display_roundtrip(display) >= 0 && wl_display_roundtrip(display) >= 0;
  // This waits until all globals are in, because the manager may be announced after the outputs.
  // Without a manager the positions stay 0,0 and the names are those wl_output gave, if any.
  if (ok && r.manager) {
    for (auto& b : r.outputs) {
      b->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, b->output);
      zxdg_output_v1_add_listener(b->xdg, &kXdgListener, b.get());
    }
    ok = wl_display_roundtrip(display) >= 0;
  }
  // The facts are copied out before the proxies go, and the cleanup also runs after a failed
  // roundtrip, so both results leave nothing open.
  std::vector<Output> out;
  for (auto& b : r.outputs) {
    out.push_back(b->facts);
    if (b->xdg) zxdg_output_v1_destroy(b->xdg);
    // The release request exists from version 3 on; for older outputs only the client's proxy can
    // be destroyed.
    if (wl_output_get_version(b->output) >= 3)
      wl_output_release(b->output);
    else
      wl_output_destroy(b->output);
  }
  if (r.manager) zxdg_output_manager_v1_destroy(r.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  if (!ok) return std::unexpected(desktop_failure("the Wayland connection broke while listing the outputs"));
  return out;
}

}  // namespace pelko::capture::portal
