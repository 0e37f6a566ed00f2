// The GTK backend's tray icon: a GtkStatusIcon (the X11 system tray) with a GtkMenu.
//
// The status icon shows the image and the tooltip; "popup-menu" (the right button, or the
// menu key) opens the menu; "activate" (the left button) is reported as a click. GtkStatusIcon
// is deprecated in GTK 3 but still the toolkit's own way to reach the X11 tray, so its
// deprecation warnings are silenced for this file only.
#define GDK_DISABLE_DEPRECATION_WARNINGS 1

#include <cstring>
#include <map>

#include "framework/gtk/g_handles.hpp"
#include "framework/gtk/gtk_internal.hpp"
#include "framework/tray.hpp"

namespace vfw::gtk {

namespace {

GdkPixbuf* pixbuf_of(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4)
    return nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width), static_cast<int>(img.height));
  if (!pb) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* dst = gdk_pixbuf_get_pixels(pb);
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

class GtkTray : public TrayImpl {
 public:
  explicit GtkTray(const TraySpec& spec) : spec_(spec) {}

  ~GtkTray() override {
    if (icon_.get()) {
      gtk_status_icon_set_visible(icon_.get(), FALSE);
      g_signal_handlers_disconnect_by_data(icon_.get(), this);
    }
    for (auto& [id, entry] : items_) g_signal_handlers_disconnect_by_data(entry.widget, this);
    if (menu_.get()) {
      gtk_widget_destroy(menu_.get());  // our reference goes with menu_
    }
  }

  Status create() {
    auto pb = adopt(pixbuf_of(spec_.icon));
    if (!pb) return vmr::fail_text("the tray icon's image is empty or malformed");
    icon_ = adopt(gtk_status_icon_new_from_pixbuf(pb.get()));
    if (!icon_.get()) return vmr::fail_text("the status icon could not be created");
    gtk_status_icon_set_name(icon_.get(), spec_.id.c_str());
    gtk_status_icon_set_title(icon_.get(), spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_.get(), spec_.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    if (!menu) return vmr::fail_text("the tray menu could not be created");
    menu_ = adopt(GTK_WIDGET(g_object_ref_sink(menu)));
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
    gtk_status_icon_set_visible(icon_.get(), TRUE);
    return {};
  }

  Status set_icon(const RgbaImage& img) override {
    if (!icon_.get()) return vmr::fail_text("the tray icon was removed");
    auto pb = adopt(pixbuf_of(img));
    if (!pb) return vmr::fail_text("the tray icon's image is empty or malformed");
    gtk_status_icon_set_from_pixbuf(icon_.get(), pb.get());
    return {};
  }

  Status set_tooltip(const std::string& text) override {
    if (!icon_.get()) return vmr::fail_text("the tray icon was removed");
    gtk_status_icon_set_tooltip_text(icon_.get(), text.c_str());
    gtk_status_icon_set_title(icon_.get(), text.c_str());
    return {};
  }

  Status set_item_text(const std::string& id, const std::string& text) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    gtk_menu_item_set_label(GTK_MENU_ITEM(e->widget), text.c_str());
    return {};
  }

  Status set_item_enabled(const std::string& id, bool enabled) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    gtk_widget_set_sensitive(e->widget, enabled);
    return {};
  }

  Status set_item_checked(const std::string& id, bool checked) override {
    auto* e = entry(id);
    if (!e) return vmr::fail_text("no menu item `" + id + "`");
    if (e->kind != MenuItemKind::Check) return vmr::fail_text("menu item `" + id + "` is not a check item");
    e->checked = checked;
    set_mark(*e);
    return {};
  }

  Status remove() override {
    if (!icon_.get()) return {};
    if (menu_.get()) gtk_menu_popdown(GTK_MENU(menu_.get()));
    gtk_status_icon_set_visible(icon_.get(), FALSE);
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    icon_.reset();
    return {};
  }

  Result<TrayShown> shown() override {
    TrayShown out;
    out.id = spec_.id;
    if (icon_.get()) {
      out.visible = gtk_status_icon_get_visible(icon_.get());
      if (GCharPtr tip{gtk_status_icon_get_tooltip_text(icon_.get())}) out.tooltip = tip.get();
      out.icon = rgba_of(gtk_status_icon_get_pixbuf(icon_.get()));
    }
    // The menu as it is laid out, read from its widgets.
    GListPtr children(menu_ ? gtk_container_get_children(GTK_CONTAINER(menu_.get())) : nullptr);
    for (GList* l = children.get(); l; l = l->next) {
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
    auto* self = static_cast<GtkTray*>(self_ptr);
    if (self->spec_.on_icon)
      self->spec_.on_icon(TrayIconEvent{TrayIconEvent::Kind::Click, self->spec_.id, MouseButton::Left, MouseButtonState::Up});
  }

  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time, gpointer self_ptr) {
    auto* self = static_cast<GtkTray*>(self_ptr);
    if (!self->menu_.get()) return;
    gtk_menu_popup(GTK_MENU(self->menu_.get()), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, activate_time);
  }

  TraySpec spec_;
  GObjectPtr<GtkStatusIcon> icon_;
  GObjectPtr<GtkWidget> menu_;  // a sunk reference: the menu is not inside any container
  std::map<std::string, Entry> items_;
  bool updating_ = false;
};

}  // namespace

Result<std::shared_ptr<TrayImpl>> GtkBackend::create_tray(App&, const TraySpec& spec) {
  auto tray = std::make_shared<GtkTray>(spec);
  if (auto st = tray->create(); !st) return vmr::fail(st.error());
  return std::shared_ptr<TrayImpl>(tray);
}

}  // namespace vfw::gtk
