// What the kvnotify commands share: exit codes, usage errors, reading the token, the text and the
// sticker numbers, and printing an outcome.
#pragma once

#include "KvCliOptions.h"
#include "KvRest.h"
#include "KvText.h"

#include <chrono>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace kvcli {

constexpr int ExitOk = 0;
constexpr int ExitNotDelivered = 1;
constexpr int ExitFailed = 2;

/// The token held in the file at Path, surrounding blanks removed. Raises TInputError when it
/// cannot be read or is refused (see KvLocalInput.h).
std::u16string ReadTokenText(const std::string& Path);
/// The notify token: from TokenFile when given, else KV_LINE_NOTIFY_TOKEN, else the desktop
/// program's token store (one that is there but cannot be read is a TInputError naming it).
std::u16string NotifyToken(const std::optional<std::string>& TokenFile);
/// The Messaging API's channel token: from TokenFile when given, else KV_LINE_CHANNEL_TOKEN.
std::u16string ChannelToken(const std::optional<std::string>& TokenFile);
/// NotifyToken and ChannelToken for a send or a validation: a blank token is a TInputError saying
/// where one comes from, since the request would otherwise go out with an empty bearer token (which a
/// careless relay may even accept).
std::u16string RequiredNotifyToken(const std::optional<std::string>& TokenFile);
std::u16string RequiredChannelToken(const std::optional<std::string>& TokenFile);
/// Text itself, or standard input when there is none or it is "-" (trailing line breaks dropped;
/// bounded as KvLocalInput.h says).
/// A NUL byte in the text raises TInputError with its offset: the text would end there.
std::u16string ReadMessageText(const std::optional<std::string>& Text);
/// Path made absolute against the working folder (empty stays empty): a kept notification is sent
/// later from anywhere.
std::string AbsolutePath(const std::string& Path);
/// "kvnotify: " and Message on standard error, its control characters made visible on a terminal.
void PrintError(const std::string& Message);
/// The fixed message of a failed run (through PrintError), then a "cause: " line for each cause
/// nested in it, outermost first, then a "hint: " line where one helps the user act on the cause. A
/// request the Messaging API refused adds "request id: " and its X-Line-Request-Id.
void PrintFailure(const std::exception& E);
/// The hint for a failure of kind Kind with message Cause, or empty when none helps.
std::string FailureHint(kv::TFailureKind Kind, const std::string& Cause);
/// "kvnotify: warning: " and the response's warning, when it has one (a 2xx reply that stands though
/// its body broke).
void PrintWarning(const kv::TRESTResponse& Response);
/// Makes every limit of the client's exchange end before Seconds run out, so that the exchange fails
/// with its own cause before the run's watchdog (see KvWatchdog.h) has to end it.
void BoundExchange(kv::TRESTClient& Client, unsigned long Seconds);

/// When the run began: --timeout counts from here.
std::chrono::steady_clock::time_point RunStart();
/// Starts the run's watchdog (see KvWatchdog.h) when a timeout is given: exit 2 when it runs out.
void StartTransportWatchdog(const TTransportOptions& O);
/// Gives the client the run's proxy, and bounds its exchange to end before the run's timeout.
void ApplyTransportOptions(kv::TRESTClient& Client, const TTransportOptions& O);

/// Points a component (either service's) at ApiOrigin when one is given (an empty one too: it then
/// fails rather than fall back to the built-in origin), trusts CAFile as well when one is given, and
/// applies the run's transport options to its client.
template <class TComponent>
void ConnectComponent(TComponent& C, const std::optional<std::string>& ApiOrigin, const std::string& CAFile,
                      const TTransportOptions& Transport) {
  if (ApiOrigin)
    C.SetApiOrigin(kv::Utf8ToUtf16(*ApiOrigin));
  if (!CAFile.empty())
    C.RestOperation().Client()->SetCAFile(kv::Utf8ToUtf16(CAFile));
  ApplyTransportOptions(*C.RestOperation().Client(), Transport);
}

/// The status line, the header lines, an empty line and the body, on standard output (control
/// characters made visible on a terminal).
void PrintOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                  const kv::TStringList& Content);

} // namespace kvcli
