#pragma once
// The GTK backend's owners of GLib handles: those of platform/glib_handles.hpp (one owner per
// kind for the whole program) and a signal connection's holder.
#include <glib-object.h>
#include <glib.h>

#include "platform/glib_handles.hpp"

namespace vfw::gtk {

using vmr::Handle;
using vmr::platform::add_ref;
using vmr::platform::adopt;
using vmr::platform::GBytesPtr;
using vmr::platform::GCharPtr;
using vmr::platform::GDateTimePtr;
using vmr::platform::GErrorHolder;
using vmr::platform::GListPtr;
using vmr::platform::GMainLoopPtr;
using vmr::platform::GObjectPtr;
using vmr::platform::GStringListPtr;
using vmr::platform::GVariantPtr;

// A signal connection on an object, disconnected when the holder goes.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : instance_(instance), id_(id) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& o) noexcept : instance_(o.instance_), id_(o.id_) { o.id_ = 0; }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      reset();
      instance_ = o.instance_;
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  ~SignalConnection() { reset(); }
  void reset() {
    if (id_ && instance_ && g_signal_handler_is_connected(instance_, id_)) g_signal_handler_disconnect(instance_, id_);
    id_ = 0;
  }

 private:
  gpointer instance_ = nullptr;  // kept alive by whoever owns the object
  gulong id_ = 0;
};

}  // namespace vfw::gtk
