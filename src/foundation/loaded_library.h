#pragma once

#include <dlfcn.h>

#include <optional>
#include <string>
#include <utility>

namespace veltrix {

// A library loaded when a feature first needs it instead of linked in, so
// that a start-up that never uses it does not map and relocate it. It is
// opened with RTLD_NODELETE and never closed: the libraries loaded this way
// register GObject types or keep other process-wide state that must outlive
// any one user.
class LoadedLibrary {
 public:
  // The library, or none with `why` saying why not, in words for the log:
  // "<name> cannot be loaded (<the loader's reason>)".
  static std::optional<LoadedLibrary> open(const std::string& name, std::string& why) {
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      why = name + " cannot be loaded (" + (error != nullptr ? error : "unknown") + ")";
      return std::nullopt;
    }
    return LoadedLibrary(handle);
  }

  // Points `function` at the library's `symbol`; false when it has none.
  template <class Function>
  bool find(const char* symbol, Function& function) const {
    function = reinterpret_cast<Function>(::dlsym(handle_, symbol));
    return function != nullptr;
  }

 private:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}

  void* handle_;
};

// A table of a library's functions, made by `load` (the table, or none and
// why not) on the first call for that table and kept for the process: the
// table, or nullptr with the reason in `why` (when given).
template <class Table>
const Table* loadedOnce(std::string* why, std::pair<std::optional<Table>, std::string> (*load)()) {
  static const std::pair<std::optional<Table>, std::string> loaded = load();
  if (!loaded.first && why != nullptr) *why = loaded.second;
  return loaded.first ? &*loaded.first : nullptr;
}

}  // namespace veltrix
