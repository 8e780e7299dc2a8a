// The network libraries are loaded by the first exchange, not at start-up: a program that has not
// sent anything has neither libcurl nor libproxy mapped. A test program of its own, so that no
// earlier test in the same process has loaded them.
#include "KvRest.h"
#include "KvTestRest.h"
#include "KvTestServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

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
  EXPECT_TRUE(Mapped("libproxy.so")); // asked for the system's proxy configuration
}
