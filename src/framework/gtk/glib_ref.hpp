#pragma once
// Owning handles for GLib's reference-counted and heap objects, so that every path out of a
// function lets go of what it took.
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>

#include "framework/gtk/g_handles.hpp"

namespace vfw::gtk {

// A strong reference to a GObject of type T.
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns.
template <class T>
GRef<T> adopt_ref(T* p) {
  return GRef<T>(p);
}

using VariantRef = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorRef = std::unique_ptr<GError, GErrorFree>;

inline std::string error_text(const ErrorRef& e, const char* fallback = "unknown error") {
  return e && e->message ? std::string(e->message) : std::string(fallback);
}

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GCharRef = std::unique_ptr<gchar, GFree>;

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
