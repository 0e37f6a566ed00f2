/*
 * Puts a tray icon on the session bus as a StatusNotifierItem, with its menu exported through
 * libdbusmenu. start() registers the object and menu, asks for a bus name of its own and watches
 * for the watcher; once both the name and a watcher are there, the item registers itself with that
 * watcher. Bus callbacks update a few flags in the shared State, from which shown() is worked out,
 * and the owner hears of changes through a hook so that it can fall back to an X11 icon. Clicks
 * and menu choices come back through the other hooks. After stop() or the loss of the bus, an item
 * cannot be started again.
 */
#include "framework/gtk/sni_item.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>

#include "framework/gtk/glib_ref.hpp"

namespace vfw::gtk {

namespace {

// The watcher's bus name serves as its interface name too, so try_register passes this constant
// twice.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kRegisterTimeoutMs = 5000;
// The key under which build_menu attaches an item's id to its menu object, for
// on_menu_item_activated to read back.
constexpr const char* kItemIdKey = "vfw-item-id";

// GDBus checks incoming calls against this description, so its types must agree with what
// on_method unpacks and on_get_property returns. All properties are read-only, which is why the
// vtable in start() has no setter.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The item interface, parsed once.
GDBusInterfaceInfo* item_interface() {
  // The static keeps the parsed node for the life of the program, and the interface returned below
  // is borrowed from it. A failed parse is kept as well: later calls give nullptr without trying
  // again.
  static Handle<GDBusNodeInfo, g_dbus_node_info_unref> node = [] {
    GError* raw = nullptr;
    GDBusNodeInfo* n = g_dbus_node_info_new_for_xml(kItemXml, &raw);
    GErrorHolder err(raw);
    if (!n) std::fprintf(stderr, "[shell] 托盘项接口描述读不了：%s\n", err.text().c_str());
    return Handle<GDBusNodeInfo, g_dbus_node_info_unref>(n);
  }();
  return node ? g_dbus_node_info_lookup_interface(node.get(), kItemInterface) : nullptr;
}

// A session bus is there to use: its address is given, or the per-user bus socket exists.
// (Without one, GIO would start a bus of its own through dbus-launch; a tray does not.)
bool session_bus_configured() {
  const char* addr = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  GCharPtr path(g_build_filename(runtime, "bus", nullptr));
  return g_file_test(path.get(), G_FILE_TEST_EXISTS);
}

// Gives an array with one (width, height, bytes) entry, or an empty array when the image cannot be
// converted. The result is a floating reference, which the caller hands on to GDBus or to an
// enclosing variant.
GVariant* pixmaps_of(const RgbaImage& img) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  auto argb = argb32_network_order(img);
  if (!argb.empty()) {
    // The variant copies the bytes, so argb may go at the end of the function. The "@ay" below
    // takes this ready-made variant and its floating reference with it.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(img.width), static_cast<gint32>(img.height), bytes);
  }
  return g_variant_builder_end(&b);
}

GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

}  // namespace

// Moves alpha from last to first in each pixel: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20,
// 30. Working byte by byte makes the result independent of the machine's byte order. An image with
// no pixels, or whose buffer is not exactly width * height * 4 bytes, gives an empty vector.
std::vector<uint8_t> argb32_network_order(const RgbaImage& img) {
  const size_t n = static_cast<size_t>(img.width) * img.height;
  if (n == 0 || img.rgba.size() != n * 4) return {};
  std::vector<uint8_t> out(n * 4);
  for (size_t i = 0; i < n; ++i) {
    out[i * 4 + 0] = img.rgba[i * 4 + 3];
    out[i * 4 + 1] = img.rgba[i * 4 + 0];
    out[i * 4 + 2] = img.rgba[i * 4 + 1];
    out[i * 4 + 3] = img.rgba[i * 4 + 2];
  }
  return out;
}

// In a dbusmenu label a single underscore marks the access key and a double one stands for itself,
// so "a_b" goes out as "a__b".
std::string dbusmenu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// The bus, name and menu callbacks get a bare pointer to this object. tear_down() therefore has to
// end the watches, the registrations and any pending call before the State is freed.
struct SniItem::State {
  SniDescription desc;
  SniHooks hooks;

  GObjectPtr<GDBusConnection> bus;
  SignalConnection closed_signal;
  guint object_id = 0;
  guint own_id = 0;
  guint watch_id = 0;
  std::string name;

  GObjectPtr<DbusmenuMenuitem> menu_root;
  GObjectPtr<DbusmenuServer> menu_server;
  std::map<std::string, DbusmenuMenuitem*> menu_items;  // owned by menu_root
  std::vector<SignalConnection> menu_signals;

  GObjectPtr<GCancellable> attempt;  // the registration under way, if any

  bool name_owned = false;
  bool watcher_present = false;
  // Set only by the watcher's answer; shown() does not wait for it.
  bool registered = false;
  bool failed = false;   // the watcher refused us; tried again when a watcher next appears
  bool stopped = false;  // stopped, or the bus is gone: for good

  bool name_lost = false;  // the item's bus name went to no one or someone else

  // Counts the item as shown from the moment a watcher is known, before the name is acquired or
  // registration answered. Only a refusal, a lost name, a vanished watcher or the end of the bus
  // takes that back.
  bool shown() const { return !stopped && bus && watcher_present && !failed && !name_lost; }

  // Callers update the flags first, so a hook that asks shown() gets the new answer.
  void changed() {
    if (hooks.on_shown_changed) hooks.on_shown_changed();
  }

  void emit(const char* signal, GVariant* args = nullptr) {
    if (!bus || !object_id) {
      // The caller passes a floating reference that a sent signal would have consumed. With
      // nothing to send, sinking and dropping it here frees it.
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    GError* raw = nullptr;
    g_dbus_connection_emit_signal(bus.get(), nullptr, kItemPath, kItemInterface, signal, args, &raw);
    GErrorHolder err(raw);
  }

  // Besides cancelling, this empties attempt, since try_register() does nothing while one is set.
  // The cancelled call still reaches on_registered later, which has to return without touching the
  // State.
  void cancel_attempt() {
    if (attempt) g_cancellable_cancel(attempt.get());
    attempt.reset();
  }

  // Called when the name is acquired and when a watcher appears, in either order: the first call
  // finds a condition missing and returns, the second sends the request. The attempt check keeps
  // two requests from running at once.
  void try_register() {
    if (stopped || !bus || !name_owned || !watcher_present || attempt) return;
    attempt = adopt(g_cancellable_new());
    g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           kRegisterTimeoutMs, attempt.get(), on_registered, this);
  }

  // The cancellation check must come before self_ptr is used, because the State may have been
  // freed by the time a cancelled call reports back.
  static void on_registered(GObject* source, GAsyncResult* res, gpointer self_ptr) {
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
    GErrorHolder err(raw);
    // A cancelled attempt belongs to a watcher that went away or to an item that is gone.
    if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<State*>(self_ptr);
    self->attempt.reset();
    if (!reply) {
      self->failed = true;
      self->registered = false;
      std::fprintf(stderr, "[shell] 托盘图标没能登记到状态通知区，改用 X11 托盘图标：%s\n", err.text().c_str());
    } else {
      self->failed = false;
      self->registered = true;
      std::fprintf(stderr, "[shell] 托盘图标已登记到状态通知区（%s）\n", self->name.c_str());
    }
    self->changed();
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    // On a first acquisition shown() usually stays as it was and the hook is not called; after an
    // earlier loss, clearing name_lost can bring the item back.
    const bool was_shown = self->shown();
    self->name_owned = true;
    self->name_lost = false;
    self->try_register();
    if (self->shown() != was_shown) self->changed();
  }

  // GIO also calls this when the name could not be had in the first place. The old name_owned
  // value limits the message to a name that was really held, while the hook runs either way.
  static void on_name_lost(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const bool was = self->name_owned;
    self->name_owned = false;
    self->name_lost = true;
    self->registered = false;
    self->cancel_attempt();
    if (was && !self->stopped) std::fprintf(stderr, "[shell] 托盘项的总线名丢了：%s\n", self->name.c_str());
    self->changed();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const bool was_shown = self->shown();
    self->watcher_present = true;
    // An earlier refusal came from a previous watcher, so the new one is asked afresh.
    self->failed = false;
    self->try_register();
    if (self->shown() != was_shown) self->changed();
  }

  // GIO also reports this at the start when no watcher is running, so the message depends on one
  // having been known before. The pending registration is dropped, which lets the next watcher's
  // arrival start a new one.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const bool had = self->watcher_present;
    self->watcher_present = false;
    self->registered = false;
    self->cancel_attempt();
    if (had && !self->stopped) std::fprintf(stderr, "[shell] 状态通知区走了，托盘改用 X11 托盘图标\n");
    self->changed();
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    if (self->stopped) return;
    std::fprintf(stderr, "[shell] 会话总线断开了，托盘改用 X11 托盘图标\n");
    // Tearing down first makes shown() false by the time the hook asks. It also sets stopped, so a
    // later stop() returns at once.
    self->tear_down();
    self->changed();
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    // GDBus has checked the arguments against the interface. Activate's coordinates are not
    // used (the window places itself); ContextMenu's place the menu, which GTK keeps on a
    // monitor whatever they are.
    const std::string m = method;
    // The hook is copied into a local and run only after the reply is sent. The caller on the bus
    // does not wait for what the hook does, and the copy does not depend on self while it runs.
    // Scroll leaves action empty and is simply acknowledged.
    std::function<void()> action;
    if (m == "Activate") {
      action = self->hooks.activate;
    } else if (m == "SecondaryActivate") {
      action = self->hooks.secondary_activate;
    } else if (m == "ContextMenu") {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      if (self->hooks.context_menu) action = [hook = self->hooks.context_menu, x, y] { hook(x, y); };
    } else if (m != "Scroll") {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (action) action();
  }

  // Each value's type must match the one declared in kItemXml. Title, icon and tooltip are read
  // from desc at every request, so a setter has only to change desc and announce it. An unknown
  // name returns nullptr, which GDBus requires to come with an error set.
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->desc.id.c_str());
    if (p == "Title") return g_variant_new_string(self->desc.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps_of(self->desc.icon);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->desc.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static void on_menu_item_activated(DbusmenuMenuitem* mi, guint, gpointer self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemIdKey));
    if (!id || self->stopped) return;
    // The activation comes from another process, which may be working from an older state of the
    // menu, so the enabled flag is checked again here.
    if (!dbusmenu_menuitem_property_get_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
    if (self->hooks.menu_clicked) self->hooks.menu_clicked(id);
  }

  // Builds the menu from desc as it stands, so changes made before start() are included.
  // Separators get no id, no signal and no entry in menu_items. If two items share an id, the map
  // keeps the later one, and that is the one the setters reach.
  void build_menu() {
    menu_root = adopt(dbusmenu_menuitem_new());
    for (const auto& item : desc.items) {
      auto mi = adopt(dbusmenu_menuitem_new());
      if (item.kind == MenuItemKind::Separator) {
        dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      } else {
        dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(item.text).c_str());
        dbusmenu_menuitem_property_set_bool(mi.get(), DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
        if (item.kind == MenuItemKind::Check) {
          dbusmenu_menuitem_property_set(mi.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(mi.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                             item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                          : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        // The menu object owns this copy of the id and frees it with g_free when it is itself
        // destroyed.
        g_object_set_data_full(G_OBJECT(mi.get()), kItemIdKey, g_strdup(item.id.c_str()), g_free);
        menu_signals.emplace_back(mi.get(), g_signal_connect(mi.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                                             G_CALLBACK(on_menu_item_activated), this));
        menu_items[item.id] = mi.get();
      }
      dbusmenu_menuitem_child_append(menu_root.get(), mi.get());  // the root keeps its own reference
    }
  }

  // Gives nullptr for an unknown id, and for every id before start() or after tear_down(); the
  // setters then change desc alone.
  DbusmenuMenuitem* menu_item(const std::string& id) {
    auto it = menu_items.find(id);
    return it == menu_items.end() ? nullptr : it->second;
  }

  // Leaves the bus: the watcher sees the name go and drops the item.
  void tear_down() {
    // May run twice, as when the destructor follows stop(): ids are zeroed and pointers emptied as
    // they are released, so the second pass finds nothing to do. The raw pointers in menu_items
    // are dropped before the root that owns them, and bus goes last because the steps before it
    // still use the connection.
    stopped = true;
    registered = false;
    name_owned = false;
    cancel_attempt();
    if (watch_id) g_bus_unwatch_name(watch_id);
    watch_id = 0;
    if (own_id) g_bus_unown_name(own_id);
    own_id = 0;
    if (bus && object_id) g_dbus_connection_unregister_object(bus.get(), object_id);
    object_id = 0;
    menu_signals.clear();
    menu_server.reset();
    menu_items.clear();
    menu_root.reset();
    closed_signal.reset();
    bus.reset();
  }
};

SniItem::SniItem(SniDescription desc, SniHooks hooks) : s_(std::make_unique<State>()) {
  s_->desc = std::move(desc);
  s_->hooks = std::move(hooks);
}

SniItem::~SniItem() {
  // The hooks are emptied first so that nothing during the tear-down can call back into the owner.
  s_->hooks = {};
  s_->tear_down();
}

// A second call on a running item returns true and changes nothing; after stop() it returns false.
// A failure on the way leaves s_->bus empty, so the call can be repeated. True means the item is
// on the bus, not that a watcher has accepted it.
bool SniItem::start() {
  if (s_->stopped || s_->bus) return static_cast<bool>(s_->bus);
  if (!session_bus_configured()) return false;
  GDBusInterfaceInfo* iface = item_interface();
  if (!iface) return false;
  GError* raw = nullptr;
  // GIO shares this connection across the process, so dropping our reference need not close it.
  // The object, name and watch therefore have to be withdrawn one by one in tear_down().
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorHolder err(raw);
  if (!bus) {
    std::fprintf(stderr, "[shell] 连不上会话总线，托盘只用 X11 托盘图标：%s\n", err.text().c_str());
    return false;
  }
  // A session bus that goes away must not end the program: the tray falls back instead.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  static const GDBusInterfaceVTable vtable = {State::on_method, State::on_get_property, nullptr, {}};
  raw = nullptr;
  guint object_id = g_dbus_connection_register_object(bus.get(), kItemPath, iface, &vtable, s_.get(), nullptr, &raw);
  err.reset(raw);
  if (!object_id) {
    std::fprintf(stderr, "[shell] 托盘项没能放上会话总线：%s\n", err.text().c_str());
    return false;
  }
  // The State takes the connection only once the object is registered, since a set bus is what
  // marks the item as started.
  s_->bus = std::move(bus);
  s_->object_id = object_id;
  s_->closed_signal = SignalConnection(s_->bus.get(), g_signal_connect(s_->bus.get(), "closed",
                                                                       G_CALLBACK(State::on_closed), s_.get()));
  s_->build_menu();
  s_->menu_server = adopt(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(s_->menu_server.get(), s_->menu_root.get());

  // Whether a watcher is there right now decides which face the tray shows first, so that the
  // X11 icon does not flash up where the panel shows items.
  raw = nullptr;
  // Blocks for at most a second. If the call fails, watcher_present stays false and the watch set
  // up below corrects it later.
  GVariantPtr has(g_dbus_connection_call_sync(s_->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                             G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &raw));
  err.reset(raw);
  if (has) {
    gboolean present = FALSE;
    g_variant_get(has.get(), "(b)", &present);
    s_->watcher_present = present;
  }

  static std::atomic<unsigned> counter{0};
  // The counter keeps several items in one process apart: the second one in process 4242 ends in
  // "-4242-2". The name is stored before it is requested because the callbacks read it.
  s_->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  // With DO_NOT_QUEUE a name already taken is reported as lost instead of being waited for. The
  // outcomes of this request and of the watch below arrive later, through the main loop.
  s_->own_id = g_bus_own_name_on_connection(s_->bus.get(), s_->name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                            State::on_name_acquired, State::on_name_lost, s_.get(), nullptr);
  s_->watch_id = g_bus_watch_name_on_connection(s_->bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                State::on_watcher_appeared, State::on_watcher_vanished, s_.get(),
                                                nullptr);
  return true;
}

void SniItem::stop() {
  if (s_->stopped) return;
  // Has to come before tear_down(), as emit() sends nothing once the bus and object id are gone.
  if (s_->bus) s_->emit("NewStatus", g_variant_new("(s)", "Passive"));
  s_->tear_down();
}

bool SniItem::shown() const { return s_->shown(); }
bool SniItem::registered() const { return s_->registered; }
const std::string& SniItem::bus_name() const { return s_->name; }

// The signal carries no image; it tells the panel to read IconPixmap again, so desc must be
// updated first. Before start() nothing is sent and the new icon is simply kept.
void SniItem::set_icon(const RgbaImage& icon) {
  s_->desc.icon = icon;
  s_->emit("NewIcon");
}

void SniItem::set_tooltip(const std::string& text) {
  s_->desc.tooltip = text;
  s_->emit("NewToolTip");
}

// Changes both desc, from which a later start() builds the menu, and the live menu object if there
// is one. desc keeps the plain text; underscores are doubled only on the way to dbusmenu.
void SniItem::set_item_text(const std::string& id, const std::string& text) {
  for (auto& it : s_->desc.items)
    if (it.id == id) it.text = text;
  if (auto* mi = s_->menu_item(id))
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(text).c_str());
}

void SniItem::set_item_enabled(const std::string& id, bool enabled) {
  for (auto& it : s_->desc.items)
    if (it.id == id) it.enabled = enabled;
  if (auto* mi = s_->menu_item(id)) dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

// The check mark changes only through this call: a click merely reports the item's id to the
// owner, who decides on the new state.
void SniItem::set_item_checked(const std::string& id, bool checked) {
  for (auto& it : s_->desc.items)
    if (it.id == id) it.checked = checked;
  if (auto* mi = s_->menu_item(id))
    dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
}

}  // namespace vfw::gtk
