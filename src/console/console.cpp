#include "console/console.hpp"

namespace vmr {

void reload_console(vfw::AppHandle app) {
  if (vfw::Window w = app->get_window("main")) (void)w.reload();
}

}  // namespace vmr
