// The network libraries are loaded by the first exchange, not at start-up: a program that has not
// sent anything has neither libcurl nor libproxy mapped, and libproxy comes only where a desktop
// session may hold proxy settings. A test program of its own, so that no
// earlier test in the same process has loaded them.
#include "KvRest.h"
#include "KvTestRest.h"
#include "KvTestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace kv;

namespace {
bool Mapped(const std::string& Library) {
  std::ifstream Maps("/proc/self/maps");
  std::string Line;
  while (std::getline(Maps, Line))
    if (Line.find(Library) != std::string::npos)
      return true;
  return false;
}
} // namespace

TEST(LazyLoad, TheNetworkLibrariesComeWithTheFirstExchange) {
  // libproxy only where it may answer otherwise than the environment (see ProxyTests.cpp).
  for (const char* Name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                           "KDE_FULL_SESSION", "PX_MODULE_PATH", "https_proxy", "HTTPS_PROXY", "http_proxy",
                           "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    ::unsetenv(Name);
  TTestTlsServer Server;
  Server.Start();
  TWiredRest Rest;
  auto& [Client, Request, Response] = Rest;
  Rest.Aim(Server.Url("/api/status"), rmGET);
  EXPECT_FALSE(Mapped("libcurl.so"));
  EXPECT_FALSE(Mapped("libproxy.so"));

  Request.Execute();
  EXPECT_EQ(Response.StatusCode(), 200);
  EXPECT_TRUE(Mapped("libcurl.so"));

  // In order, since a library once loaded stays: the steps without a desktop session and whose
  // environment libproxy reads as libcurl does leave it unloaded; a desktop session loads it.
  struct TStep {
    std::vector<std::pair<const char*, const char*>> Vars;
    bool ProxyLoaded;
  };
  const std::vector<TStep> Steps = {
      {{}, false},
      {{{"https_proxy", "http://127.0.0.1:9"}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"all_proxy", "http://127.0.0.1:9"}, {"no_proxy", "*"}}, false},
      {{{"XDG_CURRENT_DESKTOP", "X-KvTest"}}, true},
  };
  for (const TStep& S : Steps) {
    for (const auto& [Name, Value] : S.Vars)
      ::setenv(Name, Value, 1);
    Request.Execute();
    EXPECT_EQ(Response.StatusCode(), 200);
    EXPECT_EQ(Mapped("libproxy.so"), S.ProxyLoaded) << (S.Vars.empty() ? "nothing set" : S.Vars[0].first);
    for (const auto& [Name, Value] : S.Vars)
      ::unsetenv(Name);
  }
}
