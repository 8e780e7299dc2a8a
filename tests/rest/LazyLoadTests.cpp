// The network libraries are loaded by the first exchange, not at start-up: a program that has not
// sent anything has neither libcurl nor libproxy mapped. A test program of its own, so that no
// earlier test in the same process has loaded them.
#include "KvRest.h"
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
  TRESTClient Client;
  TRESTRequest Request;
  TRESTResponse Response;
  Request.SetClient(&Client);
  Request.SetResponse(&Response);
  Client.SetCAFile(TTestTlsServer::CAFileU());
  Client.SetBaseURL(Server.Url("/api/status"));
  Request.SetMethod(rmGET);
  EXPECT_FALSE(Mapped("libcurl.so"));
  EXPECT_FALSE(Mapped("libproxy.so"));

  Request.Execute();
  EXPECT_EQ(Response.StatusCode(), 200);
  EXPECT_TRUE(Mapped("libcurl.so"));
  EXPECT_TRUE(Mapped("libproxy.so")); // asked for the system's proxy configuration
}
