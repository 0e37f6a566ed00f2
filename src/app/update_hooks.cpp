/*
 * Fills two slots of a new hook record and returns it unmanaged, so registering it with an
 * application is the caller's part.
 */
#include "app/update_hooks.hpp"

#include "exit/exit.hpp"
#include "notify/notify.hpp"

namespace vmr {

std::shared_ptr<UpdateHooks> make_update_hooks() {
  auto hooks = std::make_shared<UpdateHooks>();
  hooks->before_exit = [](vfw::AppHandle app) { before_update_exit(std::move(app)); };
  hooks->notify = [](vfw::App& app, const std::string& body) { return show_plain_notification(app, body); };
  return hooks;
}

}  // namespace vmr
