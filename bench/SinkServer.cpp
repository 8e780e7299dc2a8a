// A loopback HTTPS sink for the benchmarks: answers every request as the notification service
// answers a good one, drops request bodies as they arrive, and counts connections and handshakes.
//
// Prints "port N" and "ca PATH" (the authority to trust), then reads commands on standard input:
//   stats   prints "connections C handshakes H failed F requests R bytes B"
//   last    prints the last request's head (request line and header lines, one per line) and "."
//   clear   forgets the requests received so far
//   busy N  answers the next N requests with 503 Busy
//   big N   answers the next request with a body of N bytes of JSON text, in lines of 100 bytes
// and ends at the end of its input.
#include "KvTestServer.h"

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  kv::TTestTlsServer Server;
  Server.SetKeepBodies(false);
  Server.SetDefaultReply(kv::TScriptedReply{
      kv::HttpReply(200, "OK",
                    {"Server: nginx", "Content-Type: application/json;charset=UTF-8", "Keep-Alive: timeout=3",
                     "X-RateLimit-Limit: 1000", "X-RateLimit-ImageLimit: 50", "X-RateLimit-Remaining: 999",
                     "X-RateLimit-ImageRemaining: 50", "X-RateLimit-Reset: 1700000000"},
                    R"({"status":200,"message":"ok"})")});
  Server.Start();
  std::cout << "port " << Server.Port() << "\nca " << kv::TTestTlsServer::CAFile() << std::endl;

  std::string Command;
  while (std::getline(std::cin, Command)) {
    if (Command == "stats") {
      const auto Requests = Server.Requests();
      unsigned long long Bytes = 0;
      for (const auto& R : Requests)
        Bytes += R.BodySize;
      std::cout << "connections " << Server.Connections() << " handshakes " << Server.Handshakes()
                << " failed " << Server.FailedHandshakes() << " requests " << Requests.size() << " bytes "
                << Bytes << std::endl;
    } else if (Command == "last") {
      const auto Requests = Server.Requests();
      if (!Requests.empty()) {
        const auto& R = Requests.back();
        std::cout << R.RequestLine << "\n";
        for (const auto& [Name, Value] : R.Headers)
          std::cout << Name << ": " << Value << "\n";
        std::cout << "body " << R.BodySize << "\n";
      }
      std::cout << "." << std::endl;
    } else if (Command.starts_with("busy ")) {
      for (unsigned long I = std::stoul(Command.substr(5)); I > 0; --I)
        Server.PushReply(kv::HttpReply(503, "Busy", {"Content-Type: application/json;charset=UTF-8"},
                                       R"({"status":503,"message":"busy"})"));
      std::cout << "ok" << std::endl;
    } else if (Command.starts_with("big ")) {
      const size_t Size = std::stoull(Command.substr(4));
      std::string Body = R"({"status":200,"message":")";
      Body.reserve(Size);
      while (Body.size() + 2 < Size)
        Body += (Body.size() % 100 == 99) ? '\n' : static_cast<char>('a' + Body.size() % 26);
      Body += "\"}";
      Server.PushReply(kv::HttpReply(200, "OK", {"Content-Type: application/json;charset=UTF-8"}, Body));
      std::cout << "ok" << std::endl;
    } else if (Command == "clear") {
      Server.ClearRequests();
      std::cout << "ok" << std::endl;
    }
  }
  return 0;
}
