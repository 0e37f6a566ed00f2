// The GTK backend's tray icon, with two faces over one menu model:
//  - a StatusNotifierItem on the session bus (sni_item.cpp), whenever the session has a
//    StatusNotifierWatcher: the panels of today's desktops and Wayland sessions show these;
//  - a GtkStatusIcon (the X11 system tray) with a GtkMenu otherwise, and whenever the watcher
//    or the bus goes away. Only one of the two is on screen at a time.
//
// The status icon shows the image and the tooltip; "popup-menu" (the right button, or the
// menu key) opens the menu; "activate" (the left button) is reported as a click. The item's
// Activate is the same click, its menu (libdbusmenu) reaches the same menu handler. Every
// change is made to both faces, so either can take over at any moment. GtkStatusIcon is
// deprecated in GTK 3 but still the toolkit's own way to reach the X11 tray, so its
// deprecation warnings are silenced for this file only.
#define GDK_DISABLE_DEPRECATION_WARNINGS 1

#include <algorithm>
#include <cstring>
#include <map>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/glib_ref.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/gtk/sni_item.hpp"
#include "framework/tray.hpp"

namespace vfw::gtk {

namespace {

GObjectPtr<GdkPixbuf> pixbuf_of(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4)
    return nullptr;
  auto pb = adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width), static_cast<int>(img.height)));
  if (!pb) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pb.get());
  guchar* dst = gdk_pixbuf_get_pixels(pb.get());
  for (uint32_t y = 0; y < img.height; ++y)
    std::memcpy(dst + static_cast<size_t>(y) * stride, img.rgba.data() + static_cast<size_t>(y) * img.width * 4,
                static_cast<size_t>(img.width) * 4);
  return pb;
}

RgbaImage rgba_of(GdkPixbuf* pb) {
  RgbaImage out;
  if (!pb || gdk_pixbuf_get_bits_per_sample(pb) != 8) return out;
  const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guchar* src = gdk_pixbuf_read_pixels(pb);
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = src + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
      uint8_t* q = out.rgba.data() + (static_cast<size_t>(y) * w + x) * 4;
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
      q[3] = alpha ? p[3] : 255;
    }
  return out;
}

// A menu widget we hold a reference to: destroyed and let go together.
void destroy_and_unref(GtkWidget* w) {
  gtk_widget_destroy(w);
  g_object_unref(w);
}

class GtkTray;
// The live trays of the process (UI thread only), for `gtk_tray_faces`.
std::vector<GtkTray*>& live_trays() {
  static std::vector<GtkTray*> trays;
  return trays;
}

class GtkTray : public TrayImpl {
 public:
  GtkTray(const TraySpec& spec, std::string item_id, std::string title)
      : spec_(spec), item_id_(std::move(item_id)), title_(std::move(title)) {
    live_trays().push_back(this);
  }

  ~GtkTray() override {
    auto& trays = live_trays();
    trays.erase(std::remove(trays.begin(), trays.end(), this), trays.end());
    sni_.reset();
    if (icon_.get()) {
      gtk_status_icon_set_visible(icon_.get(), FALSE);
      g_signal_handlers_disconnect_by_data(icon_.get(), this);
    }
    for (auto& [id, entry] : items_) g_signal_handlers_disconnect_by_data(entry.widget, this);
  }

  Status create() {
    auto pb = pixbuf_of(spec_.icon);
    if (!pb) return vmr::fail_text("the tray icon's image is empty or malformed");
    icon_ = adopt(gtk_status_icon_new_from_pixbuf(pb.get()));
    if (!icon_.get()) return vmr::fail_text("the status icon could not be created");
    gtk_status_icon_set_name(icon_.get(), spec_.id.c_str());
    gtk_status_icon_set_title(icon_.get(), spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_.get(), spec_.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    if (!menu) return vmr::fail_text("the tray menu could not be created");
    menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
    for (const auto& item : spec_.items) {
      GtkWidget* w = nullptr;
      switch (item.kind) {
        case MenuItemKind::Separator:
          w = gtk_separator_menu_item_new();
          break;
        case MenuItemKind::Check:
          w = gtk_check_menu_item_new_with_label(item.text.c_str());
          if (w) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
          break;
        case MenuItemKind::Normal:
          w = gtk_menu_item_new_with_label(item.text.c_str());
          break;
      }
      if (!w) return vmr::fail_text("the tray menu item `" + item.id + "` could not be created");
      gtk_widget_set_sensitive(w, item.enabled);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), w);
      gtk_widget_show(w);
      if (item.kind == MenuItemKind::Separator) continue;
      items_[item.id] = Entry{w, item.kind, item.checked};
      g_object_set_data_full(G_OBJECT(w), "vfw-item-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_item_activate), this);
    }
    g_signal_connect(icon_.get(), "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup_menu), this);

    SniHooks hooks;
    hooks.activate = [this] { report_click(MouseButton::Left); };
    hooks.secondary_activate = [this] { report_click(MouseButton::Middle); };
    hooks.context_menu = [this](int x, int y) { popup_at(x, y); };
    hooks.menu_clicked = [this](const std::string& id) { choose(id); };
    hooks.on_shown_changed = [this] { show_one_face(); };
    sni_ = std::make_unique<SniItem>(SniDescription{item_id_, title_, spec_.icon, spec_.tooltip, spec_.items},
                                     std::move(hooks));
    sni_->start();
    show_one_face();
    return {};
  }

  TrayFaces faces() const {
    TrayFaces f;
    f.id = spec_.id;
    f.x11_icon = icon_ && gtk_status_icon_get_visible(icon_.get());
    f.item_registered = sni_ && sni_->registered();
    f.item_bus_name = sni_ ? sni_->bus_name() : "";
    f.menu_open = menu_ && gtk_widget_get_mapped(menu_.get());
    return f;
  }

  Status set_icon(const RgbaImage& img) override {
    if (!icon_.get()) return vmr::fail_text("the tray icon was removed");
    auto pb = pixbuf_of(img);
    if (!pb) return vmr::fail_text("the tray icon's image is empty or malformed");
    gtk_status_icon_set_from_pixbuf(icon_.get(), pb.get());
    if (sni_) sni_->set_icon(img);
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    if (!icon_.get()) return vmr::fail_text("the tray icon was removed");
    gtk_status_icon_set_tooltip_text(icon_.get(), text.c_str());
    gtk_status_icon_set_title(icon_.get(), text.c_str());
    if (sni_) sni_->set_tooltip(text);
    return {};
  }

  Status set_item_text(const std::string& id, const std::string& text) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    gtk_menu_item_set_label(GTK_MENU_ITEM(e->widget), text.c_str());
    if (sni_) sni_->set_item_text(id, text);
    return {};
  }

  Status set_item_enabled(const std::string& id, bool enabled) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    gtk_widget_set_sensitive(e->widget, enabled);
    if (sni_) sni_->set_item_enabled(id, enabled);
    return {};
  }

  Status set_item_checked(const std::string& id, bool checked) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    if (e->kind != MenuItemKind::Check) return vmr::fail_text("menu item `" + id + "` is not a check item");
    e->checked = checked;
    set_mark(*e);
    if (sni_) sni_->set_item_checked(id, checked);
    return {};
  }

  Status remove() override {
    if (sni_) sni_->stop();
    if (!icon_.get()) return {};
    if (menu_) gtk_menu_popdown(GTK_MENU(menu_.get()));
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    icon_.reset();
    return {};
  }

  Result<TrayShown> shown() override {
    TrayShown out;
    out.id = spec_.id;
    if (icon_.get()) {
      out.visible = gtk_status_icon_get_visible(icon_.get()) || (sni_ && sni_->shown());
      GCharPtr tip(gtk_status_icon_get_tooltip_text(icon_.get()));
      if (tip) out.tooltip = tip.get();
      out.icon = rgba_of(gtk_status_icon_get_pixbuf(icon_.get()));
    }
    // The menu as it is laid out, read from its widgets.
    GList* children = menu_ ? gtk_container_get_children(GTK_CONTAINER(menu_.get())) : nullptr;
    for (GList* l = children; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      TrayMenuItem item;
      if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
        item.kind = MenuItemKind::Separator;
      } else {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vfw-item-id"));
        item.id = id ? id : "";
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
        item.text = label ? label : "";
        item.enabled = gtk_widget_get_sensitive(w);
        if (GTK_IS_CHECK_MENU_ITEM(w)) {
          item.kind = MenuItemKind::Check;
          item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
        }
      }
      out.items.push_back(std::move(item));
    }
    g_list_free(children);
    return out;
  }

  Status activate_item(const std::string& id) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    if (!gtk_widget_get_sensitive(e->widget)) return vmr::fail_text("menu item `" + id + "` is disabled");
    gtk_menu_item_activate(GTK_MENU_ITEM(e->widget));  // the same signal a user's choice sends
    return {};
  }

  Status click() override {
    if (!icon_.get()) return vmr::fail_text("the tray icon was removed");
    g_signal_emit_by_name(icon_.get(), "activate");  // what GTK sends for a left click
    return {};
  }

 private:
  struct Entry {
    GtkWidget* widget = nullptr;
    MenuItemKind kind = MenuItemKind::Normal;
    bool checked = false;  // the mark as the program set it
  };

  Entry* entry(const std::string& id) {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : &it->second;
  }

  // Puts the program's mark on a check item. A change of the mark makes GTK send "activate"
  // again; `updating_` keeps that from being reported as a choice.
  void set_mark(Entry& e) {
    updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget), e.checked);
    updating_ = false;
  }

  static void on_item_activate(GtkMenuItem* w, gpointer self_ptr) {
    auto* self = static_cast<GtkTray*>(self_ptr);
    if (self->updating_) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "vfw-item-id"));
    if (!id) return;
    std::string item_id = id;
    // A check item toggles itself when chosen; its mark stays what the program set.
    if (auto* e = self->entry(item_id); e && e->kind == MenuItemKind::Check) self->set_mark(*e);
    if (self->spec_.on_menu) self->spec_.on_menu(item_id);
  }

  static void on_activate(GtkStatusIcon*, gpointer self_ptr) {
    static_cast<GtkTray*>(self_ptr)->report_click(MouseButton::Left);
  }

  void report_click(MouseButton button) {
    if (spec_.on_icon) spec_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, spec_.id, button, MouseButtonState::Up});
  }

  // A choice made in the item's menu: reported like one in the GTK menu, for known and
  // enabled items only (a host may send any id).
  void choose(const std::string& id) {
    auto* e = entry(id);
    if (!e || !gtk_widget_get_sensitive(e->widget)) return;
    if (spec_.on_menu) spec_.on_menu(id);
  }

  // The X11 icon stands in whenever the item is not shown by a watcher's host.
  void show_one_face() {
    if (!icon_.get()) return;
    const bool want = !(sni_ && sni_->shown());
    if (static_cast<bool>(gtk_status_icon_get_visible(icon_.get())) != want) gtk_status_icon_set_visible(icon_.get(), want);
  }

  // Opens the menu where a host asked for it (screen coordinates). Any coordinates are taken:
  // GTK keeps the menu on a monitor.
  void popup_at(int x, int y) {
    if (!menu_) return;
    popup_x_ = x;
    popup_y_ = y;
    gtk_menu_popup(GTK_MENU(menu_.get()), nullptr, nullptr, position_at_request, this, 0, gtk_get_current_event_time());
  }

  static void position_at_request(GtkMenu*, gint* x, gint* y, gboolean* push_in, gpointer self_ptr) {
    auto* self = static_cast<GtkTray*>(self_ptr);
    *x = self->popup_x_;
    *y = self->popup_y_;
    *push_in = TRUE;
  }

  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer self_ptr) {
    auto* self = static_cast<GtkTray*>(self_ptr);
    if (!self->menu_) return;
    gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, activate_time);
  }

  TraySpec spec_;
  std::string item_id_;
  std::string title_;
  std::unique_ptr<SniItem> sni_;
  // Goes after the status icon (members end in reverse order).
  Handle<GtkWidget, destroy_and_unref> menu_;
  GObjectPtr<GtkStatusIcon> icon_;
  std::map<std::string, Entry> items_;
  bool updating_ = false;
  int popup_x_ = 0, popup_y_ = 0;  // where a host asked for the menu
};

}  // namespace

Result<std::shared_ptr<TrayImpl>> GtkBackend::create_tray(App& app, const TraySpec& spec) {
  const auto& ctx = app.context();
  std::string item_id = ctx.identifier.empty() ? spec.id : ctx.identifier + "-" + spec.id;
  std::string title = ctx.package.product_name.empty() ? item_id : ctx.package.product_name;
  auto tray = std::make_shared<GtkTray>(spec, std::move(item_id), std::move(title));
  if (auto st = tray->create(); !st) return vmr::fail(st.error());
  return std::shared_ptr<TrayImpl>(tray);
}

std::vector<TrayFaces> gtk_tray_faces() {
  std::vector<TrayFaces> out;
  for (auto* t : live_trays()) out.push_back(t->faces());
  return out;
}

}  // namespace vfw::gtk
