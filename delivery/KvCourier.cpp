#include "KvCourier.h"

#include "KV_LineMessaging.h"
#include "KV_LineNotify.h"
#include "KV_SysUtils.h"
#include "KvConfig.h"
#include "KvRest.h"

#include <algorithm>
#include <ctime>

namespace kv {

namespace {

using TClock = std::chrono::steady_clock;

/// What an exchange keeps back from the time left: enough to keep the notification and end the run
/// with its own message before the host's own deadline strikes.
constexpr long long ReserveMs = 1500;
/// The shortest exchange worth starting after a wait.
constexpr long long ShortestExchangeMs = 1500;

/// The message of the failure and of each cause nested in it, "message (cause: cause)".
std::u16string FailureLine(const std::exception& E) {
  std::u16string Line = ExceptionMessage(E);
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    Line += u" (" + FailureLine(Cause) + u")";
  } catch (...) {
  }
  return Line;
}

std::u16string CauseOf(const TAttempt& A) {
  if (A.Failure) {
    try {
      std::rethrow_exception(A.Failure);
    } catch (const std::exception& E) {
      return FailureLine(E);
    } catch (...) {
      return u"an unknown failure";
    }
  }
  if (A.StatusCode == 0) {
    std::u16string Lines;
    for (const auto& Line : A.Header)
      Lines += (Lines.empty() ? u"" : u" ") + Line;
    return Lines.empty() ? std::u16string(u"nothing was sent") : Lines;
  }
  return Utf8ToUtf16(std::to_string(A.StatusCode)) + u" " + A.StatusText;
}

template <class TComponent>
void SetParts(TComponent& C, const TNotification& N, const std::u16string& Token) {
  C.SetAccess_Token(Token);
  C.Text().SetText(N.Text);
  C.SetimageThumbnail(N.Thumbnail);
  C.SetimageFullsize(N.Fullsize);
  C.SetimageFile(N.ImageFile);
  C.SetstickerPackageId(N.StickerPackageId);
  C.SetstickerId(N.StickerId);
}

/// Has C end its exchange at its next progress report once Cancelled says so.
template <class TComponent> void AbortWhenCancelled(TComponent& C, const std::function<bool()>& Cancelled) {
  if (Cancelled)
    C.SetOnProgress([&C, &Cancelled](TObject*, uint64_t, uint64_t, uint64_t, uint64_t) {
      if (Cancelled())
        C.Abort();
    });
}

} // namespace

std::optional<long long> TBudget::LeftMs() const {
  if (!Deadline)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*Deadline - TClock::now()).count();
}

std::optional<int> TBudget::ExchangeMs() const {
  const auto Left = LeftMs();
  if (!Left)
    return std::nullopt;
  // In steps of 0.1 s, so that what the host asked for ("3 s") gives round limits to report.
  const long long L = (std::max(0LL, *Left) + 99) / 100 * 100;
  // A limit of 0 would mean none at all.
  return static_cast<int>(std::max(1LL, std::min(L >= 2 * ReserveMs ? L - ReserveMs : L / 4, 86400000LL)));
}

bool TBudget::Fits(long long Seconds) const {
  const auto Left = LeftMs();
  return !Left || *Left - Seconds * 1000 >= ReserveMs + ShortestExchangeMs;
}

TCourier::TCourier(TDeliverySettings Settings) : FSettings(std::move(Settings)) {}

TCourier::~TCourier() = default;

std::u16string TCourier::OriginOf(const TNotification& N) {
  if (!N.ApiOrigin.empty())
    return TrimAddress(N.ApiOrigin);
  return TrimAddress(N.Service == TDeliveryService::Notify ? DefaultApiOrigin : DefaultMessagingApiOrigin);
}

TKavoLineNotify& TCourier::NotifyFor(const std::u16string& Origin) {
  auto& C = FNotify[Origin];
  if (!C) {
    C = std::make_unique<TKavoLineNotify>();
    C->SetApiOrigin(Origin);
    AbortWhenCancelled(*C, FSettings.Cancelled);
  }
  return *C;
}

TKavoLineMessaging& TCourier::MessagingFor(const std::u16string& Origin) {
  auto& C = FMessaging[Origin];
  if (!C) {
    C = std::make_unique<TKavoLineMessaging>();
    C->SetApiOrigin(Origin);
    AbortWhenCancelled(*C, FSettings.Cancelled);
  }
  return *C;
}

void TCourier::Prepare(TRESTClient& Client, const TNotification& N) const {
  // Notifications of one origin share the client: each brings its own authority file.
  Client.SetCAFile(N.CAFile);
  if (FSettings.ProxyServer)
    Client.SetProxyServer(*FSettings.ProxyServer);
  const TRESTClient Defaults;
  const auto Ms = TBudget{FSettings.Deadline}.ExchangeMs();
  auto Bound = [&Ms](int Value) { return Ms ? (Value > 0 ? std::min(Value, *Ms) : *Ms) : Value; };
  Client.SetConnectTimeout(Bound(Defaults.ConnectTimeout()));
  Client.SetSendTimeout(Bound(Defaults.SendTimeout()));
  Client.SetReadTimeout(Bound(Defaults.ReadTimeout()));
  Client.SetReplyDeadline(Bound(Defaults.ReplyDeadline()));
}

// One exchange through the component that serves N's service and origin; Report takes its outcome.
// Gives the response, whose warning the caller reads.
TRESTResponse* TCourier::Exchange(const TNotification& N, const std::u16string& Token,
                                  const TKavoResponeMessageEvent& Report, TCourierResult& R) {
  const std::u16string Origin = OriginOf(N);
  if (N.Service == TDeliveryService::Notify) {
    TKavoLineNotify& C = NotifyFor(Origin);
    Prepare(*C.RestOperation().Client(), N);
    SetParts(C, N, Token);
    C.SetOnAfterSendMessage(Report);
    C.SendMessage();
    R.Facts.Delivered = R.Attempt.StatusCode >= 200 && R.Attempt.StatusCode <= 299;
    return C.RestOperation().Response();
  }
  TKavoLineMessaging& C = MessagingFor(Origin);
  Prepare(*C.RestOperation().Client(), N);
  SetParts(C, N, Token);
  C.SetRecipients(N.To);
  C.SetRetryKey(N.RetryKey);
  C.SetOnAfterSendMessage(Report);
  C.SendMessage();
  R.Facts.Delivered = C.Delivered();
  return C.RestOperation().Response();
}

TCourierResult TCourier::Send(const TNotification& N, const std::u16string& Token, int Number) {
  TCourierResult R;
  TAttempt& A = R.Attempt;
  A.Number = Number;
  auto Report = [&A](TObject*, int Code, const std::u16string& Text, TStringList& H, TStringList& C) {
    A.StatusCode = Code;
    A.StatusText = Text;
    A.Header = H;
    A.Content = std::move(C); // a reply's body may be large: taken over, not copied
  };
  int RetryAfter = -1;
  if (!IsOneRequest(N)) {
    // Refused as the component refuses parameters it cannot send: nothing goes out, for good. A
    // retry key covers one request, so a send of several would share one key among them.
    A.StatusText = NothingSentStatusText;
    A.Header.Add(u"A push here goes out as one request: cut it with SplitByRequest first.");
  } else if (FSettings.Cancelled && FSettings.Cancelled()) {
    // Judged as a machine found offline: nothing went out, and the notification waits.
    A.Failure =
        std::make_exception_ptr(TRESTFailure(TFailureKind::Cancelled, std::u16string(CancelledMessage)));
    R.Facts.Failed = true;
    R.Facts.FailureKind = TFailureKind::Offline;
  } else {
    try {
      TRESTResponse* Response = Exchange(N, Token, Report, R);
      R.Facts.StatusCode = A.StatusCode;
      if (A.StatusCode != 0)
        A.Warning = Response->Warning();
      else if (!IsInternetConnected()) { // the component found the machine offline: nothing was tried
        R.Facts.Failed = true;
        R.Facts.FailureKind = TFailureKind::Offline;
      }
    } catch (const std::exception& E) {
      A.Failure = std::current_exception();
      R.Facts.Failed = true;
      if (const auto F = FindRESTFailure(E)) {
        R.Facts.FailureKind = F->Kind();
        R.Facts.StatusCode = F->StatusCode();
        RetryAfter = F->RetryAfterSeconds();
      }
    }
  }
  A.Verdict = Judge(R.Facts);
  R.AskedWait = AskedWait(A.Header, RetryAfter, static_cast<long long>(std::time(nullptr)));
  R.Cause = CauseOf(A);
  return R;
}

TKeptJson ReplyJson(const TAttempt& A) {
  TKeptJson Headers = TKeptJson::array();
  for (const auto& Line : A.Header)
    Headers.push_back(Utf16ToUtf8(Line));
  return {{"status", A.StatusCode},
          {"status_text", Utf16ToUtf8(A.StatusText)},
          {"headers", std::move(Headers)},
          {"body", Utf16ToUtf8(A.Content.Text())}};
}

} // namespace kv
