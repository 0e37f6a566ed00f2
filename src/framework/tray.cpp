/*
 * Makes tray icons on an application's backend and carries later changes from the handles to the
 * UI thread. create_tray checks the build, binds its handlers to a weak reference to the
 * application, has the backend make the icon on the UI thread and records it in a registry. The
 * handle it returns shares that backend object with the registry. Changes made through TrayIcon
 * and MenuItem pass through TrayIcon::change, while read_back waits on the UI gate for its answer.
 * remove_trays works from the registry, so it also reaches icons whose handles are gone.
 */
#include "framework/tray.hpp"

#include <set>

namespace vfw {

// ---------------------------------------------------------------- menu

Menu& Menu::item(std::string id, std::string text, bool enabled) {
  items_.push_back(TrayMenuItem{MenuItemKind::Normal, std::move(id), std::move(text), enabled, false});
  return *this;
}

Menu& Menu::check_item(std::string id, std::string text, bool enabled, bool checked) {
  items_.push_back(TrayMenuItem{MenuItemKind::Check, std::move(id), std::move(text), enabled, checked});
  return *this;
}

Menu& Menu::separator() {
  items_.push_back(TrayMenuItem{MenuItemKind::Separator, "", "", true, false});
  return *this;
}

Status Menu::validate() const {
  std::set<std::string> ids;
  for (const auto& it : items_) {
    // Separators share the empty id, so without this skip a single one would fail the next check.
    // For "open", separator, "open" the third item fails, because insert reports the id as
    // present.
    if (it.kind == MenuItemKind::Separator) continue;
    if (it.id.empty()) return vmr::fail_text("menu item `" + it.text + "` has no id");
    if (!ids.insert(it.id).second) return vmr::fail_text("menu item id `" + it.id + "` is used twice");
  }
  return {};
}

const char* tray_event_name(TrayIconEvent::Kind kind) {
  return kind == TrayIconEvent::Kind::DoubleClick ? "double-click" : "click";
}

// ---------------------------------------------------------------- backend default

Result<std::shared_ptr<TrayImpl>> Backend::create_tray(App&, const TraySpec&) {
  return vmr::fail_text("the " + name() + " backend has no tray icon");
}

// ---------------------------------------------------------------- registry

namespace {
// The tray icons of one application, kept as its managed state so that the clean-up before
// exit can reach them.
struct TrayRegistry {
  // Guards trays. It is held for lookups and copies but released before waiting for the UI thread,
  // which may itself need it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<TrayImpl>>> trays;
};

std::shared_ptr<TrayRegistry> registry_of(App& app) {
  static std::mutex create_mu;
  // Makes find-then-manage one step, so two threads creating an application's first icons end up
  // with the same registry.
  std::lock_guard lk(create_mu);
  auto reg = app.find_managed_state<TrayRegistry>();
  if (!reg) {
    reg = std::make_shared<TrayRegistry>();
    app.manage(reg);
  }
  return reg;
}
}  // namespace

Result<TrayIcon> create_tray(const AppHandle& app, TrayBuild build) {
  if (!app) return vmr::fail_text("no application");
  if (build.id.empty()) return vmr::fail_text("a tray icon needs an id");
  if (auto st = build.menu.validate(); !st) return vmr::fail(st.error());
  auto reg = registry_of(*app);
  {
    std::lock_guard lk(reg->mu);
    for (auto& [id, impl] : reg->trays)
      if (id == build.id) return vmr::fail_text("a tray icon with id `" + build.id + "` already exists");
  }

  // The registry is managed state of the application and holds the backend trays. A strong
  // reference inside a handler kept by a tray would close that circle and keep the application
  // alive.
  std::weak_ptr<App> weak = app;
  TraySpec spec;
  spec.id = build.id;
  spec.icon = std::move(build.icon);
  spec.tooltip = std::move(build.tooltip);
  spec.items = build.menu.items();
  // A missing handler leaves spec.on_menu empty instead of wrapping an empty function that would
  // throw when called.
  if (build.on_menu_event) {
    spec.on_menu = [weak, h = std::move(build.on_menu_event)](const std::string& item_id) {
      if (auto a = weak.lock()) h(a, item_id);
    };
  }
  if (build.on_icon_event) {
    spec.on_icon = [weak, h = std::move(build.on_icon_event)](const TrayIconEvent& ev) {
      if (auto a = weak.lock()) h(a, ev);
    };
  }

  Result<std::shared_ptr<TrayImpl>> made = vmr::fail_text("tray icon not created");
  // Two failures are kept apart: asked says whether the work could run on the UI thread, made
  // holds the backend's own answer.
  auto asked = app->run_on_ui_sync([&] { made = app->backend().create_tray(*app, spec); });
  if (!asked) return vmr::fail(asked.error());
  if (!made) return vmr::fail(made.error());
  if (!*made) return vmr::fail_text("the backend gave no tray icon");
  {
    std::lock_guard lk(reg->mu);
    reg->trays.emplace_back(spec.id, *made);
  }
  return TrayIcon(weak, *made, spec.id, spec.items);
}

void remove_trays(App& app) {
  auto reg = app.find_managed_state<TrayRegistry>();
  if (!reg) return;
  // The copies let the lock go before any backend call, and each queued removal keeps its tray
  // alive until it runs.
  std::vector<std::shared_ptr<TrayImpl>> impls;
  {
    std::lock_guard lk(reg->mu);
    for (auto& [id, impl] : reg->trays) impls.push_back(impl);
  }
  for (auto& impl : impls) app.run_on_ui([impl] { (void)impl->remove(); });
}

// ---------------------------------------------------------------- handles

TrayIcon::TrayIcon(std::weak_ptr<App> app, std::shared_ptr<TrayImpl> impl, std::string id,
                   std::vector<TrayMenuItem> items)
    : app_(std::move(app)), impl_(std::move(impl)), id_(std::move(id)), items_(std::move(items)) {}

Status TrayIcon::change(std::function<Status(TrayImpl&)> f) const {
  if (!impl_) return vmr::fail_text("no tray icon");
  auto app = app_.lock();
  if (!app) return vmr::fail_text("the application is gone");
  if (app->on_ui_thread()) return f(*impl_);  // the answer is wanted when it can be had at once
  // The work holds its own reference to the tray, so it can outlive this handle. An error returned
  // here means the hand-over failed.
  return app->ui_gate().post([impl = impl_, f = std::move(f)] { (void)f(*impl); });
}

Status TrayIcon::set_icon(RgbaImage icon) const {
  // RGBA takes four bytes a pixel, so 32 x 32 needs 4096. Checking before change lets a caller on
  // another thread see this error.
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4)
    return vmr::fail_text("the icon's pixel data does not match its size");
  return change([icon = std::move(icon)](TrayImpl& t) { return t.set_icon(icon); });
}

Status TrayIcon::set_tooltip(std::string text) const {
  return change([text = std::move(text)](TrayImpl& t) { return t.set_tooltip(text); });
}

Status TrayIcon::remove() const {
  return change([](TrayImpl& t) { return t.remove(); });
}

MenuItem TrayIcon::menu_item(const std::string& item_id) const {
  // Searches the items as built, so no UI thread is needed. Skipping separators keeps an empty
  // item_id from matching one.
  for (const auto& it : items_)
    if (it.kind != MenuItemKind::Separator && it.id == item_id) return MenuItem(*this, it.id, it.kind);
  return {};
}

Result<TrayShown> TrayIcon::read_back() const {
  if (!impl_) return vmr::fail_text("no tray icon");
  auto app = app_.lock();
  if (!app) return vmr::fail_text("the application is gone");
  // ask_for waits for the work, so capturing by reference is enough here, unlike in the queued
  // changes.
  return app->ui_gate().ask_for<TrayShown>([&] { return impl_->shown(); }, AskKind::Direct, "TrayIcon::read_back");
}

Status TrayIcon::activate_menu_item(const std::string& item_id) const {
  if (!menu_item(item_id)) return vmr::fail_text("no menu item `" + item_id + "`");
  return change([item_id](TrayImpl& t) { return t.activate_item(item_id); });
}

Status TrayIcon::click() const {
  return change([](TrayImpl& t) { return t.click(); });
}

Status MenuItem::set_text(std::string text) const {
  return tray_.change([id = id_, text = std::move(text)](TrayImpl& t) { return t.set_item_text(id, text); });
}

Status MenuItem::set_enabled(bool enabled) const {
  return tray_.change([id = id_, enabled](TrayImpl& t) { return t.set_item_enabled(id, enabled); });
}

Status MenuItem::set_checked(bool checked) const {
  // An empty handle has kind Normal and therefore fails here too, before tray_ is used.
  if (kind_ != MenuItemKind::Check) return vmr::fail_text("menu item `" + id_ + "` is not a check item");
  return tray_.change([id = id_, checked](TrayImpl& t) { return t.set_item_checked(id, checked); });
}

}  // namespace vfw
