/*
 * Opens two shared libraries at run time and hands out tables of their entry points. Each accessor
 * keeps its table in a local static whose constructor does the loading, so the outcome of the
 * first call, failure included, holds for the rest of the process. Failure is reported
 * differently: CurlLibrary throws on every call, while ProxyLibrary returns null for the caller to
 * test.
 */
#include "KvNetLibraries.h"

#include "KvClasses.h"
#include "KvText.h"

#include <dlfcn.h>

#include <string>

namespace kv {

namespace {

/// Points Entry at the symbol Name of Library; false when it is missing.
template <class TFunction> bool Bind(void* Library, const char* Name, TFunction& Entry) {
  // The cast takes its type from the destination, so the compiler cannot notice a name paired with
  // the wrong field.
  Entry = reinterpret_cast<TFunction>(::dlsym(Library, Name));
  return Entry != nullptr;
}

// The run-time names (sonames) of the libraries this code was built against.
constexpr const char* CurlSoname = "libcurl.so.4";
constexpr const char* ProxySoname = "libproxy.so.1";

} // namespace

const TCurlLibrary& CurlLibrary() {
  static const struct TLoaded {
    TCurlLibrary Api{};
    std::string Failure;
    // Failures are recorded, not thrown: an exception here would leave the static uninitialised
    // and repeat the loading on the next call.
    TLoaded() {
      void* Library = ::dlopen(CurlSoname, RTLD_LAZY | RTLD_LOCAL);
      if (!Library) {
        // dlerror may return null, which must not reach the string concatenation below.
        const char* Error = ::dlerror();
        Failure =
            std::string("The HTTP library ") + CurlSoname + " cannot be loaded: " + (Error ? Error : "");
        return;
      }
      decltype(&::curl_global_init) GlobalInit = nullptr;
      const bool Bound =
          Bind(Library, "curl_global_init", GlobalInit) && Bind(Library, "curl_easy_init", Api.easy_init) &&
          Bind(Library, "curl_easy_cleanup", Api.easy_cleanup) &&
          Bind(Library, "curl_easy_setopt", Api.easy_setopt) &&
          Bind(Library, "curl_easy_getinfo", Api.easy_getinfo) &&
          Bind(Library, "curl_easy_perform", Api.easy_perform) &&
          Bind(Library, "curl_easy_strerror", Api.easy_strerror) &&
          Bind(Library, "curl_slist_append", Api.slist_append) &&
          Bind(Library, "curl_slist_free_all", Api.slist_free_all) && Bind(Library, "curl_url", Api.url) &&
          Bind(Library, "curl_url_set", Api.url_set) && Bind(Library, "curl_url_get", Api.url_get) &&
          Bind(Library, "curl_url_cleanup", Api.url_cleanup) && Bind(Library, "curl_free", Api.free);
      if (!Bound) {
        Failure = std::string("The HTTP library ") + CurlSoname + " is too old for this program";
        return;
      }
      // Runs inside the static's initialisation, so other threads wait and no caller gets the
      // table before libcurl is set up.
      if (GlobalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        Failure = "The HTTP library could not be initialised";
      // Kept loaded for the process's life: its handles may live until the very end.
    }
  } Loaded;
  if (!Loaded.Failure.empty())
    throw Exception(Utf8ToUtf16(Loaded.Failure));
  return Loaded.Api;
}

const TProxyLibrary* ProxyLibrary() {
  static const struct TLoaded {
    TProxyLibrary Api{};
    bool Ok = false;
    TLoaded() {
      void* Library = ::dlopen(ProxySoname, RTLD_LAZY | RTLD_LOCAL);
      // Library is tested first because dlsym on glibc takes a null handle as a search of the
      // global scope.
      Ok = Library && Bind(Library, "px_proxy_factory_new", Api.factory_new) &&
           Bind(Library, "px_proxy_factory_get_proxies", Api.get_proxies) &&
           Bind(Library, "px_proxy_factory_free_proxies", Api.free_proxies) &&
           Bind(Library, "px_proxy_factory_free", Api.factory_free);
    }
  } Loaded;
  return Loaded.Ok ? &Loaded.Api : nullptr;
}

} // namespace kv
