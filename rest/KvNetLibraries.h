// libcurl and libproxy, loaded when the first exchange needs them rather than at program start.
//
// Linked directly, libcurl and the thirty-odd libraries it brings along (TLS, LDAP, Kerberos, SSH,
// IDN...) are mapped and relocated before main() runs: for a desktop program that is about a
// third of its start-up time and several MiB of resident memory, paid even when it never sends.
#pragma once

#include <curl/curl.h>
#include <proxy.h>

namespace kv {

/// The libcurl entry points the transport uses.
struct TCurlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

/// libcurl, loaded and initialised on first use (thread-safe). Raises Exception when it cannot be
/// loaded.
const TCurlLibrary& CurlLibrary();

/// The libproxy entry points.
struct TProxyLibrary {
  decltype(&::px_proxy_factory_new) factory_new;
  decltype(&::px_proxy_factory_get_proxies) get_proxies;
  decltype(&::px_proxy_factory_free_proxies) free_proxies;
  decltype(&::px_proxy_factory_free) factory_free;
};

/// libproxy, loaded on first use (thread-safe); null when it is not installed, and then there is no
/// system proxy configuration to follow.
const TProxyLibrary* ProxyLibrary();

} // namespace kv
