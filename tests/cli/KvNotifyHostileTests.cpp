// kvnotify against servers that misbehave: each case ends within its bound, by an exit, with the exit
// status the outcome calls for and a standard error that names the cause (or, when the service took
// the request and only the reply's body broke, a warning and exit 0).
#include "KV_SysUtils.h"
#include "KvTestServer.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>

using namespace kv;
using kvtest::RunCommand;
using kvtest::ShellQuote;

namespace {

const std::string Token = "hostile-token-0123456789";

struct TOutcome {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
  std::chrono::steady_clock::duration Took{};
};

/// Runs kvnotify with Args (the origin and CA given there) under a hard outer bound of 30 s, with Token
/// as both the notify and the channel token.
TOutcome RunKvnotify(const std::string& Args, const std::filesystem::path& Dir) {
  const std::string ErrFile = (Dir / "stderr").string();
  const auto Start = std::chrono::steady_clock::now();
  const auto R = RunCommand("(KV_LINE_NOTIFY_TOKEN=" + Token + " KV_LINE_CHANNEL_TOKEN=" + Token +
                            " timeout -s KILL 30 " + ShellQuote(KV_NOTIFY) + " " + Args + " </dev/null 2>" +
                            ShellQuote(ErrFile) + ")");
  return {R.ExitCode, R.Output, kvtest::ReadFile(ErrFile), std::chrono::steady_clock::now() - Start};
}

TScriptedReply Trickled(std::string Raw, size_t From) {
  TScriptedReply R;
  R.Raw = std::move(Raw);
  R.TrickleFrom = From;
  R.TrickleMs = 1000;
  return R;
}

TEST(KvNotifyHostile, EveryCaseEndsInTimeAndNamesItsCause) {
  TTestTlsServer Server;
  Server.Start();
  TTestTlsServer WrongHost(TServerCertificate::WrongHost);
  WrongHost.Start();
  kvtest::TTempDir Dir;
  const std::string Ca = " --ca-file " + ShellQuote(TTestTlsServer::CAFile());
  const std::string Api = " --api-origin " + ShellQuote(Server.Origin());
  const std::string Ok = TTestTlsServer::DefaultReply();
  const std::string ShortBody =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
      "{\"status\":200,";
  TScriptedReply Cut{ShortBody};
  Cut.CloseAfter = ShortBody.size();
  const bool Online = IsInternetConnected(); // send and push check for a network first; status does not
  TTestTlsServer Silent;                     // takes every request, then never answers
  TScriptedReply Never{Ok};
  Never.StallMs = 60000;
  Silent.SetDefaultReply(Never);
  Silent.Start();
  const std::string SilentApi = " --api-origin " + ShellQuote(Silent.Origin());

  const struct {
    std::string Name;
    std::function<void()> Arrange;
    std::string Args;
    int ExitCode;
    std::vector<std::string> Said; // lines (or their beginnings) standard error holds, in order
    int BoundSeconds;
  } Cases[] = {
      {"trickled body",
       [&] { Server.PushReply(Trickled(Ok, Ok.find("\r\n\r\n") + 4)); },
       Api + Ca + " --timeout 3 status",
       2,
       {"kvnotify: Cann not get status from LINE API Services.",
        "cause: The reply did not complete within 1.5 s"},
       3 + 5},
      {"trickled header lines",
       [&] { Server.PushReply(Trickled(Ok, Ok.find("\r\n") + 2)); },
       Api + Ca + " --timeout 3 send x",
       2,
       // libcurl hands over whole header lines only: one that trickles in looks like silence.
       {"kvnotify: Can not send message to Line server.", "cause: No reply from the server within 1500 ms"},
       3 + 5},
      // --timeout serves every command: the exchange ends by its own bound, and push tries again only
      // when an attempt still fits before the time is up, so the run ends with the exchange's cause.
      {"silent server, push",
       [] {},
       " --timeout 3" + SilentApi + Ca + " push --to U1 x",
       2,
       {"kvnotify: Can not send message to Line server.", "cause: No reply from the server within 1500 ms"},
       3 + 5},
      {"silent server, bot-info",
       [] {},
       SilentApi + Ca + " bot-info --timeout 3",
       2,
       {"kvnotify: Cann not get status from LINE API Services.",
        "cause: No reply from the server within 1500 ms"},
       3 + 5},
      {"2xx with broken gzip",
       [&] {
         Server.PushReply(HttpReply(200, "OK", {"Content-Type: application/json", "Content-Encoding: gzip"},
                                    "this is not gzip"));
       },
       Api + Ca + " send x",
       0,
       {"kvnotify: warning: The reply body is not valid gzip data"},
       20},
      {"2xx with a short body",
       [&] { Server.PushReply(Cut); },
       Api + Ca + " send x",
       0,
       {"kvnotify: warning: The reply body was cut short: transfer closed with 86 bytes remaining to read"},
       20},
      {"503 with Retry-After and a body",
       [&] { Server.PushReply(HttpReply(503, "Busy", {"Retry-After: 60"}, "come back in a minute")); },
       Api + Ca + " send x",
       2,
       {"kvnotify: Can not send message to Line server.",
        "cause: The server answered \"503 Busy\" (Retry-After: 60): come back in a minute"},
       20},
      {"untrusted certificate",
       [] {},
       Api + " status",
       2,
       {"kvnotify: Cann not get status from LINE API Services.",
        "cause: The server's certificate is not trusted: no authority this machine trusts signed it: SSL "
        "certificate problem: unable to get local issuer certificate",
        "hint: if the server's certificate comes from a private authority, trust it with --ca-file PATH"},
       20},
      {"certificate for another host",
       [] {},
       " --api-origin " + WrongHost.Origin() + Ca + " status",
       2,
       {"kvnotify: Cann not get status from LINE API Services.",
        "cause: The server's certificate is for another host: SSL: no alternative certificate subject name "
        "matches target host name '127.0.0.1'"},
       20},
      {"connection refused",
       [] {},
       " --api-origin https://127.0.0.1:1" + Ca + " send x",
       2,
       {"kvnotify: Can not send message to Line server.",
        "cause: Could not connect to the server (connection refused): Failed to connect to 127.0.0.1 port 1",
        "hint: check the address given with --api-origin, and the network"},
       20},
      {"unresolvable host",
       [] {},
       " --api-origin https://nonexistent.invalid" + Ca + " status",
       2,
       {"kvnotify: Cann not get status from LINE API Services.",
        "cause: The host name could not be resolved: Could not resolve host: nonexistent.invalid",
        "hint: check the address given with --api-origin, and the network"},
       20},
      {"https to http redirect",
       [&] { Server.PushReply(HttpReply(302, "Found", {"Location: http://127.0.0.1:1/api/notify"})); },
       Api + Ca + " send x",
       2,
       {"kvnotify: Can not send message to Line server.",
        "cause: Refused a redirect from https to plain http: the request would travel unencrypted"},
       20},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!Online && (C.Args.ends_with(" send x") || C.Args.ends_with(" push --to U1 x")))
      continue;
    C.Arrange();
    const TOutcome R = RunKvnotify(C.Args, Dir.Path());
    std::cout << "[ case ] " << C.Name << ": exit " << R.ExitCode << "\n" << R.Err;
    EXPECT_EQ(R.ExitCode, C.ExitCode) << R.Out << R.Err;
    EXPECT_LT(R.Took, std::chrono::seconds(C.BoundSeconds));
    size_t From = 0;
    for (const auto& Line : C.Said) {
      const size_t At = R.Err.find(Line, From);
      EXPECT_NE(At, std::string::npos) << "missing: " << Line << "\nin:\n" << R.Err;
      if (At != std::string::npos)
        From = At + Line.size();
    }
    EXPECT_EQ(R.Err.find(Token), std::string::npos) << R.Err;
    if (C.ExitCode == 0) {
      EXPECT_EQ(R.Out.rfind("200 OK\n", 0), 0u) << R.Out;
    }
  }
}

// A reader that goes away does not end kvnotify by a signal: the exit status stays the outcome's.
TEST(KvNotifyHostile, AClosedPipeDoesNotEndTheRunBySignal) {
  TTestTlsServer Server;
  Server.Start();
  TScriptedReply Late{TTestTlsServer::DefaultReply()};
  Late.StallMs = 500; // the reader has surely gone when the outcome is written
  Server.PushReply(Late);
  const auto R =
      RunCommand("bash -c " + ShellQuote("KV_LINE_NOTIFY_TOKEN=" + Token + " timeout -s KILL 30 " +
                                         ShellQuote(KV_NOTIFY) + " --api-origin " + Server.Origin() +
                                         " --ca-file " + ShellQuote(TTestTlsServer::CAFile()) +
                                         " status </dev/null | true; echo status=${PIPESTATUS[0]}"));
  EXPECT_NE(R.Output.find("status=0"), std::string::npos) << R.Output;
  EXPECT_TRUE(Server.WaitForRequests(1));
}

} // namespace
