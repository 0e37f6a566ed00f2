#pragma once
// The GTK backend's owners of GLib handles: those of platform/glib_handles.hpp (one owner per
// kind for the whole program) and a signal connection's holder.
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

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

// User data handed to a C callback API. `to_user_data` moves a value into a heap cell that the
// API owns from then on; a callback reads it with `user_data<T>`; the API frees it through
// `free_user_data<T>` (a GDestroyNotify) or `free_closure_data<T>` (a GClosureNotify). A callback
// that runs exactly once and has no destroy notify takes the cell back with `take_user_data<T>`.
template <class T>
gpointer to_user_data(T value) {
  return std::make_unique<T>(std::move(value)).release();
}
template <class T>
T& user_data(gpointer data) {
  return *static_cast<T*>(data);
}
template <class T>
std::unique_ptr<T> take_user_data(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}
template <class T>
void free_user_data(gpointer data) {
  take_user_data<T>(data);
}
template <class T>
void free_closure_data(gpointer data, GClosure*) {
  take_user_data<T>(data);
}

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
