#include "platform/launcher_entry.hpp"

#include <gio/gio.h>

#include <memory>

namespace vmr::platform {

namespace {
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
constexpr const char* kPath = "/com/canonical/unity/launcherentry/velmora";
}  // namespace

std::string launcher_app_uri(const std::string& desktop_id) { return "application://" + desktop_id; }

Status publish_launcher_count(const std::string& desktop_id, int64_t count) {
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  std::unique_ptr<GError, ErrorFree> err(raw);
  if (!bus) return fail_text(std::string("no session bus: ") + (err ? err->message : "unknown"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri = launcher_app_uri(desktop_id);
  raw = nullptr;
  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, kPath, "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &props), &raw)) {
    err.reset(raw);
    return fail_text(std::string("the launcher count was not sent: ") + (raw ? raw->message : "unknown"));
  }
  // The signal leaves before the connection is given back.
  raw = nullptr;
  if (!g_dbus_connection_flush_sync(bus.get(), nullptr, &raw)) err.reset(raw);
  return {};
}

}  // namespace vmr::platform
