/*
 * Binds libcurl at run time: the constructor opens the library, resolveAll() fills the function
 * pointers through find(), and only a complete set leads on to curl_global_init(). handle_ doubles
 * as the success flag, so both failure paths leave it null, with the reason in problem_.
 */
#include "net/curl_library.h"

#include <dlfcn.h>

#include <utility>

namespace veltrix::net {
namespace {

// Function is deduced from the member passed in, so the cast gives dlsym()'s untyped address that
// member's exact signature.
template <class Function>
bool find(void* handle, const char* name, Function& function, std::string& problem) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  if (function == nullptr) problem = std::string("it has no ") + name;
  return function != nullptr;
}

}  // namespace

CurlLibrary::CurlLibrary(std::string name) {
  // RTLD_NODELETE: libcurl and OpenSSL keep process-wide state (the global
  // init count, thread-local error queues) that must not vanish with the last
  // object.
  handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    // dlerror() clears its message as it returns it, so the one result is kept: a second call
    // would give null.
    const char* why = ::dlerror();
    problem_ = why ? why : name + ": unknown error";
    return;
  }
  if (!resolveAll()) {
    // Completes find()'s text, for example "libcurl.so.4: it has no curl_url".
    problem_ = name + ": " + problem_;
    ::dlclose(handle_);
    // Makes loaded() false and keeps the destructor from closing the handle twice.
    handle_ = nullptr;
    return;
  }
  globalInit(CURL_GLOBAL_DEFAULT);
}

CurlLibrary::~CurlLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

bool CurlLibrary::resolveAll() {
  std::string& p = problem_;
  // The chain stops at the first missing symbol, which problem_ then names. A function added to
  // the class needs its line here too, or its pointer stays null while loaded() is true.
  return find(handle_, "curl_global_init", globalInit, p) && find(handle_, "curl_easy_init", easyInit, p) &&
         find(handle_, "curl_easy_cleanup", easyCleanup, p) && find(handle_, "curl_easy_reset", easyReset, p) && find(handle_, "curl_easy_setopt", easySetopt, p) &&
         find(handle_, "curl_easy_getinfo", easyGetinfo, p) && find(handle_, "curl_easy_strerror", easyStrerror, p) &&
         find(handle_, "curl_multi_init", multiInit, p) && find(handle_, "curl_multi_cleanup", multiCleanup, p) &&
         find(handle_, "curl_multi_add_handle", multiAddHandle, p) &&
         find(handle_, "curl_multi_remove_handle", multiRemoveHandle, p) &&
         find(handle_, "curl_multi_perform", multiPerform, p) && find(handle_, "curl_multi_poll", multiPoll, p) &&
         find(handle_, "curl_multi_wakeup", multiWakeup, p) &&
         find(handle_, "curl_multi_info_read", multiInfoRead, p) &&
         find(handle_, "curl_slist_append", slistAppend, p) && find(handle_, "curl_slist_free_all", slistFreeAll, p) &&
         find(handle_, "curl_url", url, p) && find(handle_, "curl_url_cleanup", urlCleanup, p) &&
         find(handle_, "curl_url_get", urlGet, p) && find(handle_, "curl_url_set", urlSet, p) &&
         find(handle_, "curl_free", free, p);
}

}  // namespace veltrix::net
