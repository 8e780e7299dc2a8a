#include "KvCliCommon.h"

#include "KV_MessagingReply.h"
#include "KvIniFile.h"
#include "KvLocalInput.h"
#include "KvStorePlace.h"
#include "KvTerminalText.h"
#include "KvWatchdog.h"

#include <cstdlib>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace kvcli {

std::u16string ReadTokenText(const std::string& Path) {
  return kv::Trim(kv::Utf8ToUtf16(ReadTokenFile(Path)));
}

std::u16string NotifyToken(const std::optional<std::string>& TokenFile) {
  if (TokenFile)
    return ReadTokenText(*TokenFile);
  if (const char* Env = std::getenv("KV_LINE_NOTIFY_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  const auto Store = kv::TokenStorePath();
  CheckTokenStore(Store.string());
  return kv::ReadStoredToken(Store);
}

std::u16string ChannelToken(const std::optional<std::string>& TokenFile) {
  if (TokenFile)
    return ReadTokenText(*TokenFile);
  if (const char* Env = std::getenv("KV_LINE_CHANNEL_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  return {};
}

std::u16string RequiredNotifyToken(const std::optional<std::string>& TokenFile) {
  std::u16string Token = NotifyToken(TokenFile);
  if (kv::IsBlank(Token))
    throw TInputError{
        "no access token: set KV_LINE_NOTIFY_TOKEN, give --token-file, or save one in KvLineNotify"};
  return Token;
}

std::u16string RequiredChannelToken(const std::optional<std::string>& TokenFile) {
  std::u16string Token = ChannelToken(TokenFile);
  if (kv::IsBlank(Token))
    throw TInputError{"no channel access token: set KV_LINE_CHANNEL_TOKEN, or give --token-file"};
  return Token;
}

std::u16string ReadMessageText(const std::optional<std::string>& Text) {
  if (Text && *Text != "-")
    return kv::Utf8ToUtf16(*Text);
  std::string In = ReadStandardInput();
  // The component would end the text at a NUL byte and send the rest of it never: refuse it whole.
  if (const size_t Nul = In.find('\0'); Nul != std::string::npos)
    throw TInputError{"the message on standard input holds a NUL byte at offset " + std::to_string(Nul) +
                      "; nothing was sent"};
  while (!In.empty() && (In.back() == '\n' || In.back() == '\r'))
    In.pop_back();
  return kv::Utf8ToUtf16(In);
}

std::string AbsolutePath(const std::string& Path) {
  std::error_code Ec;
  const std::filesystem::path Absolute =
      Path.empty() ? std::filesystem::path() : std::filesystem::absolute(Path, Ec);
  return Ec ? Path : Absolute.string();
}

void PrintError(const std::string& Message) {
  WriteText(STDERR_FILENO, "kvnotify: " + Message + '\n');
}

namespace {
/// A "cause: " line for each exception nested in E, outermost first; Last gets the innermost text.
void PrintCauses(const std::exception& E, std::string& Last) {
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    Last = Cause.what();
    WriteText(STDERR_FILENO, "cause: " + Last + '\n');
    PrintCauses(Cause, Last);
  } catch (...) {
  }
}
} // namespace

void PrintFailure(const std::exception& E) {
  PrintError(E.what());
  std::string Last = E.what();
  PrintCauses(E, Last);
  if (const std::optional<kv::TRESTFailure> Failure = kv::FindRESTFailure(E))
    if (const std::string Hint = FailureHint(Failure->Kind(), Last); !Hint.empty())
      std::cerr << "hint: " << Hint << '\n';
  if (const std::optional<kv::TKvLineRefusal> Refusal = kv::FindLineRefusal(E)) {
    if (!Refusal->Error().RequestId.empty())
      WriteText(STDERR_FILENO, "request id: " + kv::Utf16ToUtf8(Refusal->Error().RequestId) + '\n');
    // A 429 is more often the month's allowance than the rate on the free plan.
    if (kv::IsMonthlyLimitReached(Refusal->Error()))
      std::cerr << "hint: this month's message allowance is used up; kvnotify quota shows it\n";
  }
}

std::string FailureHint(kv::TFailureKind Kind, const std::string& Cause) {
  switch (Kind) {
  case kv::TFailureKind::Tls:
    if (Cause.find("not trusted") != std::string::npos)
      return "if the server's certificate comes from a private authority, trust it with --ca-file PATH";
    return {};
  case kv::TFailureKind::Proxy:
    return "check the proxy settings (https_proxy and no_proxy, or the desktop's), or give one with "
           "--proxy URL, or --proxy direct for none";
  case kv::TFailureKind::Resolve:
  case kv::TFailureKind::Connect:
    return "check the address given with --api-origin, and the network";
  default:
    return {};
  }
}

void PrintWarning(const kv::TRESTResponse& Response) {
  if (!Response.Warning().empty())
    PrintError("warning: " + kv::Utf16ToUtf8(Response.Warning()));
}

void BoundExchange(kv::TRESTClient& Client, unsigned long Seconds) {
  // The transport notices a limit within about a second of its running out: the limits end 1.5 s
  // before the watchdog, or at a quarter of a shorter time.
  const long Whole = static_cast<long>(std::min(Seconds, 24UL * 3600)) * 1000;
  const int Ms = static_cast<int>(Whole >= 3000 ? Whole - 1500 : Whole / 4);
  Client.SetConnectTimeout(std::min(Client.ConnectTimeout(), Ms));
  Client.SetSendTimeout(std::min(Client.SendTimeout(), Ms));
  Client.SetReadTimeout(std::min(Client.ReadTimeout(), Ms));
  Client.SetReplyDeadline(Client.ReplyDeadline() > 0 ? std::min(Client.ReplyDeadline(), Ms) : Ms);
}

namespace {
const std::chrono::steady_clock::time_point Started = std::chrono::steady_clock::now();
} // namespace

std::chrono::steady_clock::time_point RunStart() {
  return Started;
}

void StartTransportWatchdog(const TTransportOptions& O) {
  // It starts a moment after RunStart, from which the deliveries count their deadline: they end
  // before it strikes.
  if (O.Timeout)
    StartWatchdog(*O.Timeout, ExitFailed);
}

void ApplyTransportOptions(kv::TRESTClient& Client, const TTransportOptions& O) {
  if (O.Proxy)
    Client.SetProxyServer(kv::Utf8ToUtf16(*O.Proxy));
  if (O.Timeout)
    BoundExchange(Client, *O.Timeout);
}

namespace {
/// Text in UTF-8 on standard output, a piece at a time, so that a large reply is never held a second
/// time as a whole.
void PrintInPieces(std::u16string_view Text) {
  constexpr size_t Piece = 64 * 1024;
  while (!Text.empty()) {
    size_t Cut = std::min(Piece, Text.size());
    if (Cut < Text.size() && kv::IsHighSurrogate(Text[Cut - 1]))
      --Cut; // a character's two halves stay together
    WriteText(STDOUT_FILENO, kv::Utf16ToUtf8(Text.substr(0, Cut)));
    Text.remove_prefix(Cut);
  }
}
} // namespace

void PrintOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                  const kv::TStringList& Content) {
  std::string Head = std::to_string(StatusCode) + ' ' + kv::Utf16ToUtf8(StatusText) + '\n';
  for (const auto& Line : Header)
    Head += kv::Utf16ToUtf8(Line) + '\n';
  Head += '\n';
  WriteText(STDOUT_FILENO, Head);
  for (const auto& Line : Content) {
    PrintInPieces(Line);
    std::cout << '\n';
  }
  std::cout.flush();
}

} // namespace kvcli
