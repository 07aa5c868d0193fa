#pragma once

#include <glib-object.h>

#include <memory>

namespace veltrix {

// Owners for C handles: one deleter template serves every free function.
//   using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY_free>>;
template <auto Free>
struct CFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A GObject whose one reference we own (adopted, not added).
template <class T>
using GObjectPtr = std::unique_ptr<T, CFree<g_object_unref>>;
using GCharPtr = std::unique_ptr<char, CFree<g_free>>;
using GErrorPtr = std::unique_ptr<GError, CFree<g_error_free>>;

}  // namespace veltrix
