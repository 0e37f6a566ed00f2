#pragma once
// One owner for a C library's handle: `Handle<T, release>` holds a T* and calls `release` on it
// once when the owner goes (never on null). The libraries' own owners (platform/http_client.cpp,
// platform/glib_handles.hpp) are made from it.
#include <memory>

namespace vmr {

template <auto release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const {
    if (p) release(p);
  }
};

template <class T, auto release>
using Handle = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace vmr
