#pragma once

#include <curl/curl.h>

#include <string>

namespace veltrix::net {

// libcurl, loaded when an object of this class is made rather than linked:
// linked in, it and the libraries it pulls in (TLS, LDAP, SSH, Kerberos...)
// would cost every start-up their symbol lookups before main().
//
// The constructor dlopen()s the library (it stays mapped once loaded: a
// second object finds it already there, which is cheap), looks up the
// functions below and calls curl_global_init(), which libcurl counts and
// makes thread-safe. An object that could not load the library has
// loaded() false and says why in problem(); its functions must then not be
// called.
//
// The object itself is immutable after construction: any thread may use it.
// Whatever a handle was made with must outlive the handle.
class CurlLibrary {
 public:
  static constexpr const char* kDefaultName = "libcurl.so.4";

  explicit CurlLibrary(std::string name = kDefaultName);
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Why the library could not be loaded (dlerror's text); empty when loaded.
  const std::string& problem() const { return problem_; }

  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) multiPerform = nullptr;
  decltype(&curl_multi_poll) multiPoll = nullptr;
  decltype(&curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_free) free = nullptr;

 private:
  bool resolveAll();

  void* handle_ = nullptr;
  std::string problem_;
};

// Owners for curl handles, freed through the library that made them:
//   using CurlUrlPtr = std::unique_ptr<CURLU, CurlFree<&CurlLibrary::urlCleanup>>;
//   CurlUrlPtr handle(library.url(), {&library});
template <auto Free>
struct CurlFree {
  const CurlLibrary* library = nullptr;
  template <class T>
  void operator()(T* p) const {
    (library->*Free)(p);
  }
};

}  // namespace veltrix::net
