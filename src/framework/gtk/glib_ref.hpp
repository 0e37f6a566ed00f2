#pragma once
// Owning handles for GLib's reference-counted and heap objects, so that every path out of a
// function lets go of what it took.
#include <glib-object.h>
#include <glib.h>

#include "framework/gtk/g_handles.hpp"

#include <memory>
#include <string>

namespace vfw::gtk {

// The object, variant and string owners are those of g_handles.hpp, under the names the tray
// item uses.
template <class T>
using GRef = GObjectPtr<T>;

// Takes over a reference the caller already owns.
template <class T>
GRef<T> adopt_ref(T* p) {
  return GRef<T>(p);
}

using VariantRef = GVariantPtr;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorRef = std::unique_ptr<GError, GErrorFree>;

inline std::string error_text(const ErrorRef& e, const char* fallback = "unknown error") {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

using GCharRef = GCharPtr;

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
