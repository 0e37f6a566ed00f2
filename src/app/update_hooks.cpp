#include "app/update_hooks.hpp"

#include "exit/exit.hpp"
#include "notify/notify.hpp"

namespace vmr {

std::shared_ptr<UpdateHooks> make_update_hooks() {
  auto hooks = std::make_shared<UpdateHooks>();
  hooks->before_exit = [](vfw::AppHandle app) { before_update_exit(std::move(app)); };
  hooks->notify = [](vfw::App& app, const std::string& body) {
    if (!app.facilities().has("notification")) return false;
    auto notifier = app.facilities().impls.notifier;
    if (!notifier) return false;
    vfw::Notification n;
    n.body = body;
    if (!notifier->show(with_app_title(std::move(n)))) return false;
    remember_plain_notification();
    return true;
  };
  return hooks;
}

}  // namespace vmr
