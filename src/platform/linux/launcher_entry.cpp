/*
 * Puts a count on the desktop launcher icon by emitting one `Update` signal on the session bus.
 * The signal carries the application's URI and a dictionary of properties, and a launcher that
 * listens matches the URI to its icon. No reply is awaited, so success means only that the signal
 * was handed to the bus connection.
 */
#include "platform/launcher_entry.hpp"

#include <gio/gio.h>

#include "platform/glib_handles.hpp"

namespace vmr::platform {

namespace {
constexpr const char* kPath = "/com/canonical/unity/launcherentry/velmora";
}  // namespace

std::string launcher_app_uri(const std::string& desktop_id) { return "application://" + desktop_id; }

Status publish_launcher_count(const std::string& desktop_id, int64_t count) {
  GErrorHolder err;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
  if (!bus) return fail_text("no session bus: " + err.text("unknown"));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  // Zero or a negative count hides the badge: 3 gives true, 0 gives false.
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  const std::string uri = launcher_app_uri(desktop_id);
  if (!g_dbus_connection_emit_signal(bus.get(), nullptr, kPath, "com.canonical.Unity.LauncherEntry", "Update",
                                     g_variant_new("(sa{sv})", uri.c_str(), &props), err.out()))
    return fail_text("the launcher count was not sent: " + err.text("unknown"));
  // The signal leaves before the connection is given back.
  (void)g_dbus_connection_flush_sync(bus.get(), nullptr, err.out());
  return {};
}

}  // namespace vmr::platform
