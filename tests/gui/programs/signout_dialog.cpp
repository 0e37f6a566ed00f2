// GUI test (real GTK window under Xvfb): the sign-out confirmation as a real dialog, modal to
// the real main window, answered by pressing its buttons, ticking its check box, pressing
// Escape and closing it, while the asking thread waits.
#include <gtk/gtk.h>

#include "framework/gtk/gtk_backend.hpp"
#include "gui_support.hpp"
#include "runner.hpp"
#include "signout/signout.hpp"

namespace {

// The widgets of one dialog, as find_dialog reads them. GTK owns them and no reference is taken,
// so the pointers hold only while the dialog exists. With a null dialog the other three are null
// too.
struct Found {
  GtkWidget* dialog = nullptr;
  GtkWidget* check = nullptr;
  GtkWidget* confirm = nullptr;
  GtkWidget* cancel = nullptr;
};

// Has the shape of a GtkCallback, so it can hand itself to gtk_container_foreach and walk the tree
// downwards. A check button is itself a container, so it must be tested first; otherwise the walk
// would go inside it and miss it. With several check buttons the last one visited wins.
void find_check(GtkWidget* w, gpointer data) {
  auto* f = static_cast<Found*>(data);
  if (GTK_IS_CHECK_BUTTON(w)) f->check = w;
  else if (GTK_IS_CONTAINER(w)) gtk_container_foreach(GTK_CONTAINER(w), find_check, data);
}

// The visible message dialog, if one is up (UI thread).
Found find_dialog() {
  Found f;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) f.dialog = w;
  }
  // Only the list belongs to the caller; the windows in it stay GTK's.
  g_list_free(tops);
  if (!f.dialog) return f;
  gtk_container_foreach(GTK_CONTAINER(f.dialog), find_check, &f);
  // The numbers are response ids the dialog must have given its buttons: 1 confirms, 2 cancels. An
  // id no button carries yields null.
  f.confirm = gtk_dialog_get_widget_for_response(GTK_DIALOG(f.dialog), 1);
  f.cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(f.dialog), 2);
  return f;
}

// Reads a string property; g_object_get hands over a copy that must be freed. A null value comes
// back as an empty string, and a property of another type must not be read this way.
std::string prop_text(GObject* o, const char* name) {
  gchar* v = nullptr;
  g_object_get(o, name, &v, nullptr);
  std::string s = v ? v : "";
  g_free(v);
  return s;
}

void press_escape(GtkWidget* dialog) {
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to the window, so the event needs one of its own.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = GDK_KEY_Escape;
  // Key bindings are matched through the keyboard map, by the key's hardware code.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Several keys may produce Escape; the first entry is taken. If there is none, the hardware code
  // stays 0.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(dialog)), GDK_KEY_Escape,
                                        &keys, &n) &&
      n > 0)
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(dialog));
  gdk_event_set_device(ev, gdk_seat_get_keyboard(seat));
  // Dispatches at once, without the queue, so the event can be freed right after.
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

}  // namespace

int main(int argc, char** argv) {
  guitest::start_watchdog(std::chrono::seconds(90), "gui_signout_dialog");
  guitest::Checks checks;
  guitest::Assets assets(std::map<std::string, std::string>{{"/index.html", "<!doctype html><html><body>main</body></html>"}});
  vfw::AppContext ctx;
  ctx.identifier = "com.velmora.helper";
  ctx.csp = "default-src 'self'";
  ctx.assets = assets.table();

  auto backend = guitest::gtk_backend_or_end(argc, argv);
  vfw::Builder builder;
  builder.setup([&](vfw::AppHandle app) -> vfw::Status {
    vfw::WindowBuild b;
    b.label = "main";
    b.page = vfw::PageTarget::local("index.html");
    b.title = "main window";
    b.inner_size = {500, 400};
    auto w = app->create_window(std::move(b));
    if (!w) return vmr::fail(w.error());
    // Runs beside the UI thread, because it blocks on answers that only the running loop can
    // produce.
    std::thread([app, &checks] {
      // How the user answers, and what the asking thread must get.
      struct Case {
        const char* name;
        std::function<void(const Found&)> answer;
        vmr::SignOutChoice expect;
      } cases[] = {
          {"Escape", [](const Found& f) { press_escape(f.dialog); }, vmr::SignOutChoice::cancel},
          {"取消", [](const Found& f) { gtk_button_clicked(GTK_BUTTON(f.cancel)); }, vmr::SignOutChoice::cancel},
          {"closing", [](const Found& f) { gtk_window_close(GTK_WINDOW(f.dialog)); }, vmr::SignOutChoice::cancel},
          {"退出登录", [](const Found& f) { gtk_button_clicked(GTK_BUTTON(f.confirm)); }, vmr::SignOutChoice::sign_out},
          {"ticked, then 退出登录",
           [](const Found& f) {
             gtk_button_clicked(GTK_BUTTON(f.check));  // ticks it as a click does
             gtk_button_clicked(GTK_BUTTON(f.confirm));
           },
           vmr::SignOutChoice::sign_out_and_disconnect},
          {"ticked, then 取消",
           [](const Found& f) {
             // The tick alone must not count: ticked and then cancelled still expects plain
             // cancel.
             gtk_button_clicked(GTK_BUTTON(f.check));
             gtk_button_clicked(GTK_BUTTON(f.cancel));
           },
           vmr::SignOutChoice::cancel},
      };
      for (auto& c : cases) {
        // Shared with the asking thread, which may outlive this round when it is detached.
        auto answer = std::make_shared<guitest::Waitable<vmr::SignOutChoice>>();
        std::thread asking([app, answer] { answer->set(vmr::confirm_sign_out(*app)); });
        Found f;
        // GTK is touched only on the UI thread. The call is synchronous, so f is filled before it
        // is tested here.
        guitest::wait_for(
            [&] {
              (void)app->run_on_ui_sync([&] { f = find_dialog(); });
              return f.dialog != nullptr;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(10));
        checks.check(f.dialog != nullptr, std::string(c.name) + ": the dialog is up");
        if (!f.dialog) {
          // Without a dialog nothing can be answered and a join could wait forever, so the thread
          // is let go and the remaining cases are skipped.
          asking.detach();
          break;
        }
        // A zero wait only looks: any value here would mean the question returned before it was
        // answered.
        checks.check(!answer->wait(std::chrono::milliseconds(0)).has_value(),
                     std::string(c.name) + ": the asking thread waits for the answer");
        (void)app->run_on_ui_sync([&] {
          GtkWindow* d = GTK_WINDOW(f.dialog);
          checks.equal(std::string(gtk_window_get_title(d)), std::string("Velmora"), "title");
          checks.check(gtk_window_get_modal(d), "modal");
          GtkWindow* owner = gtk_window_get_transient_for(d);
          checks.check(owner && std::string(gtk_window_get_title(owner)) == "main window", "owned by the main window");
          checks.equal(prop_text(G_OBJECT(f.dialog), "text"), std::string("退出登录？"), "instruction");
          checks.equal(prop_text(G_OBJECT(f.dialog), "secondary-text"),
                       std::string("退出后，这台电脑仍会照常发布已安排的内容。"), "content");
          checks.check(f.confirm && std::string(gtk_button_get_label(GTK_BUTTON(f.confirm))) == "退出登录",
                       "the confirming button");
          checks.check(f.cancel && std::string(gtk_button_get_label(GTK_BUTTON(f.cancel))) == "取消",
                       "the cancelling button");
          checks.check(f.cancel && gtk_widget_has_default(f.cancel), "取消 is the default");
          checks.check(f.check && std::string(gtk_button_get_label(GTK_BUTTON(f.check))) == "同时断开这台电脑",
                       "the check box");
          checks.check(f.check && !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(f.check)), "unticked");
          // Comes last, since answering may destroy the widgets f points to; later steps search
          // afresh.
          c.answer(f);
        });
        auto got = answer->wait(std::chrono::seconds(10));
        checks.check(got.has_value(), std::string(c.name) + ": answered");
        if (!got) {
          // Let the asking thread go, so the remaining cases still run.
          (void)app->run_on_ui_sync([&] {
            if (Found left = find_dialog(); left.dialog) gtk_window_close(GTK_WINDOW(left.dialog));
          });
          got = answer->wait(std::chrono::seconds(10));
          // The forced close gives an answer too, for instance cancel, which would match a case
          // expecting cancel. Dropping it keeps it from being compared.
          got.reset();
        }
        if (got) checks.check(*got == c.expect, std::string(c.name) + ": the expected choice");
        asking.join();
        // The next round searches for any visible message dialog, so this one must be gone first
        // or it would be mistaken for the new one. If the UI call does not run, none stays false
        // and the wait goes on.
        const bool gone = guitest::wait_for(
            [&] {
              bool none = false;
              (void)app->run_on_ui_sync([&] { none = find_dialog().dialog == nullptr; });
              return none;
            },
            std::chrono::seconds(5), std::chrono::milliseconds(10));
        checks.check(gone, std::string(c.name) + ": the dialog is gone");
      }
      // Requests code 0 even after failed checks; those reach the end of the program through
      // checks.
      app->request_exit(0);
    }).detach();
    return {};
  });
  guitest::build_run_and_end(builder, std::move(ctx), std::move(backend), {.checks = &checks});
}
