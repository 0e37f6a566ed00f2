#pragma once
// Owners of GLib/GObject handles, for the platform's GLib code and the GTK backend alike: each
// releases what it owns when it goes out of scope, on every path.
#include <glib-object.h>
#include <glib.h>

#include <string>
#include <utility>

#include "common/handle.hpp"

namespace vmr::platform {

// One reference to a GObject (of type T), dropped by the destructor.
template <class T>
using GObjectPtr = Handle<T, g_object_unref>;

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

// A string GLib allocated.
using GCharPtr = Handle<gchar, g_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using GDateTimePtr = Handle<GDateTime, g_date_time_unref>;
using GMainLoopPtr = Handle<GMainLoop, g_main_loop_unref>;
using GHashTablePtr = Handle<GHashTable, g_hash_table_unref>;
// A list whose elements the list does not own.
using GListPtr = Handle<GList, g_list_free>;
inline void free_string_list(GList* l) { g_list_free_full(l, g_free); }
// A list that owns its strings (g_free).
using GStringListPtr = Handle<GList, free_string_list>;

// A GError: pass out() to the call (or adopt one already set), read text() afterwards; freed
// on scope exit.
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
  // Frees the error held and takes over `adopted`.
  void reset(GError* adopted = nullptr) {
    g_clear_error(&err_);
    err_ = adopted;
  }
  explicit operator bool() const { return err_ != nullptr; }
  GError* get() const { return err_; }
  std::string text(const char* fallback = "unknown error") const {
    return err_ && err_->message ? std::string(err_->message) : std::string(fallback);
  }

 private:
  GError* err_ = nullptr;
};

}  // namespace vmr::platform
