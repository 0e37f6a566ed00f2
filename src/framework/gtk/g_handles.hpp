#pragma once
// Owners of the GLib/GObject handles the GTK backend holds: each releases what it owns when
// it goes out of scope, on every path.
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace vfw::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// One reference to a GObject (of type T), dropped by the destructor.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over a reference the caller already owns (a "transfer full" return value).
template <class T>
GObjectPtr<T> adopt(T* p) {
  return GObjectPtr<T>(p);
}
// Takes a new reference of its own.
template <class T>
GObjectPtr<T> add_ref(T* p) {
  return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
// A string GLib allocated.
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GBytesUnref {
  void operator()(GBytes* b) const {
    if (b) g_bytes_unref(b);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GVariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GDateTimeUnref {
  void operator()(GDateTime* d) const {
    if (d) g_date_time_unref(d);
  }
};
using GDateTimePtr = std::unique_ptr<GDateTime, GDateTimeUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* l) const {
    if (l) g_main_loop_unref(l);
  }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

struct GListFree {
  void operator()(GList* l) const { g_list_free(l); }
};
// A list whose elements the list does not own.
using GListPtr = std::unique_ptr<GList, GListFree>;

struct GStringListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_free); }
};
// A list that owns its strings (g_free).
using GStringListPtr = std::unique_ptr<GList, GStringListFree>;

// A GError out-parameter: pass out() to the call, read text() afterwards; freed on scope exit.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  explicit GErrorHolder(GError* adopted) : err_(adopted) {}
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { g_clear_error(&err_); }

  GError** out() {
    g_clear_error(&err_);
    return &err_;
  }
  explicit operator bool() const { return err_ != nullptr; }
  GError* get() const { return err_; }
  std::string text(const char* fallback = "unknown error") const {
    return err_ && err_->message ? std::string(err_->message) : std::string(fallback);
  }

 private:
  GError* err_ = nullptr;
};

}  // namespace vfw::gtk
