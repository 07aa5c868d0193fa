#pragma once

#include <glib-object.h>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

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

using GCharPtr = std::unique_ptr<char, CFree<g_free>>;
using GErrorPtr = std::unique_ptr<GError, CFree<g_error_free>>;

// How a reference of T is added, dropped and sunk: GObject and every type
// derived from it (interfaces included); GVariant below.
template <class T>
struct GRefCounting {
  static void ref(T* p) { g_object_ref(p); }
  static void sink(T* p) { g_object_ref_sink(p); }
  static void unref(T* p) { g_object_unref(p); }
};

template <>
struct GRefCounting<GVariant> {
  static void ref(GVariant* p) { g_variant_ref(p); }
  static void sink(GVariant* p) { g_variant_ref_sink(p); }
  static void unref(GVariant* p) { g_variant_unref(p); }
};

// Holds one reference of a GObject (or a GVariant) and drops it when it goes.
// How the reference arrives is said where the holder is made:
//   adopt(p)  takes over a reference the caller owns (what a `_new` or
//             `_get_sync` call hands back with "transfer full");
//   ref(p)    adds a reference of its own to an object someone else owns;
//   sink(p)   takes a floating reference (a new GtkWidget that has no parent,
//             a GVariant from `g_variant_new`); on an object that is not
//             floating it adds a reference, as g_object_ref_sink() does.
// Each accepts null and gives an empty holder. Move-only: a copy would hide
// an added reference. Not thread-safe beyond what the object's own counting
// gives; a holder is used on one thread at a time.
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  GObjectRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): `= nullptr` reads as "empty"

  [[nodiscard]] static GObjectRef adopt(T* p) { return GObjectRef(p); }
  [[nodiscard]] static GObjectRef ref(T* p) {
    if (p != nullptr) GRefCounting<T>::ref(p);
    return GObjectRef(p);
  }
  [[nodiscard]] static GObjectRef sink(T* p) {
    if (p != nullptr) GRefCounting<T>::sink(p);
    return GObjectRef(p);
  }

  GObjectRef(GObjectRef&& other) noexcept : p_(other.release()) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) drop(std::exchange(p_, other.release()));
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the reference to the caller, who must drop it; the holder is empty.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }

  // Drops the reference now; the holder is empty before the object may go.
  void reset() { drop(std::exchange(p_, nullptr)); }

 private:
  explicit GObjectRef(T* p) : p_(p) {}
  static void drop(T* p) {
    if (p != nullptr) GRefCounting<T>::unref(p);
  }

  T* p_ = nullptr;
};

// Takes over a list of objects handed back with "transfer full": every
// element's reference goes to a holder, in the list's order, and the list
// itself is freed.
template <class T>
std::vector<GObjectRef<T>> adoptAll(GList* list) {
  std::vector<GObjectRef<T>> held;
  for (GList* it = list; it != nullptr; it = it->next) {
    held.push_back(GObjectRef<T>::adopt(static_cast<T*>(it->data)));
  }
  g_list_free(list);
  return held;
}

}  // namespace veltrix
