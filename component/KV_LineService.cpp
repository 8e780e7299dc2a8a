#include "KV_LineService.h"

#include "KV_SysUtils.h"

#include <exception>
#include <utility>

namespace kv {

bool PassInputChecks(std::initializer_list<TKvInputCheck> Checks, TStringList& Header) {
  bool Passed = true;
  for (const auto& Check : Checks) {
    if (Check.Failed) {
      Header.Add(Check.Line);
      Passed = false;
    }
  }
  return Passed;
}

bool PassOnlineCheck(TStringList& Header) {
  if (IsInternetConnected())
    return true;
  Header.Add(std::u16string(OfflineLine));
  return false;
}

void AddBearerAuthorization(TRESTRequest& Request, std::u16string_view Token) {
  Request.AddAuthParameter(u"Authorization", u"Bearer " + std::u16string(Token), pkHTTPHEADER,
                           poDoNotEncode | poTransient);
}

void TakeReply(TRESTResponse& Response, int& StatusCode, std::u16string& StatusText, TStringList& Header,
               TStringList& Content) {
  StatusCode = Response.StatusCode();
  StatusText = Response.StatusText();
  for (const auto& Line : Response.Headers())
    Header.Add(Line);
  Content.Clear();
  Content.Add(Response.TakeContent());
}

namespace {

/// Raises the exception E again, as it is, or as a copy of its kind with Token blotted out of its
/// message when the message holds it (the copy then has no cause of its own).
[[noreturn]] void RethrowScrubbed(std::exception_ptr E, std::u16string_view Token) {
  auto Scrubbed = [Token](const std::u16string& Message) {
    return ReplaceAll<std::u16string>(Message, Token, u"***");
  };
  try {
    std::rethrow_exception(E);
  } catch (const TRESTFailure& F) {
    if (Token.empty() || F.Message().find(Token) == std::u16string::npos)
      throw;
    throw TRESTFailure(F.Kind(), Scrubbed(F.Message()), F.StatusCode(), F.RetryAfterSeconds());
  } catch (const std::exception& X) {
    const std::u16string Message = ExceptionMessage(X);
    if (Token.empty() || Message.find(Token) == std::u16string::npos)
      throw;
    throw Exception(Scrubbed(Message));
  }
}

} // namespace

void RaiseWithCause(std::u16string_view Message, std::u16string_view Token) {
  // The exchange has already blotted out the header value it sent; this catches the token anywhere
  // else. A token of a few characters would blot out words, and hides nothing worth hiding.
  constexpr size_t ShortestScrubbed = 8;
  std::u16string Bare(Trim(Token));
  if (Bare.size() < ShortestScrubbed)
    Bare.clear();
  try {
    RethrowScrubbed(std::current_exception(), Bare);
  } catch (...) {
    std::throw_with_nested(Exception(std::u16string(Message)));
  }
}

void AssignText(TStringList& Target, const TStringList& Value) {
  if (Value.Text() == Target.Text())
    return;
  Target.BeginUpdate();
  try {
    Target.Assign(Value);
  } catch (...) {
    Target.EndUpdate();
    throw;
  }
  Target.EndUpdate();
}

size_t CutWithoutSplittingPair(std::u16string_view Text, size_t Max) {
  if (Text.size() <= Max)
    return Text.size();
  size_t Cut = Max;
  // Half a character would be invalid on the wire: a high surrogate at the end goes with its pair.
  if (Cut > 0 && IsHighSurrogate(Text[Cut - 1]))
    --Cut;
  return Cut;
}

TKavoLineService::TKavoLineService(TComponent* AComponent, std::u16string About)
    : TComponent(AComponent), FAbout(std::move(About)) {
  FREST = std::make_unique<TKavoRestOperation>(this, TKvMethod::POST);
}

TKavoLineService::~TKavoLineService() = default;

void TKavoLineService::SetText(const TStringList& Value) {
  AssignText(FMessage, Value);
}

void TKavoLineService::ClearParams() {
  FREST->Request()->Params().Clear();
}

void TKavoLineService::DoAfterSendMessage() {
  if (FOnAfterSendMessage)
    FOnAfterSendMessage(this, FStatusCode, FStatusText, FResponseHeader, FResponseContent);
}

void TKavoLineService::DoAfterValidateAccessToken() {
  if (FOnAfterValidateAccessToken)
    FOnAfterValidateAccessToken(this, FStatusCode, FStatusText, FResponseHeader, FResponseContent);
}

void TKavoLineService::ReportNothingSent() {
  FStatusCode = 0;
  FStatusText = NothingSentStatusText;
  DoAfterSendMessage();
}

void TKavoLineService::Exchange() {
  struct TGuard {
    TKavoLineService& Self;
    ~TGuard() {
      Self.FExchanging = false;
      Self.FAbortRequested = false;
      Self.FREST->Request()->SetOnProgress(nullptr);
    }
  } Guard{*this};
  FExchanging = true;
  FAbortRequested = false;
  FREST->Request()->SetOnProgress([this](const TRESTProgress& P, bool& Abort) {
    if (FOnProgress)
      FOnProgress(this, P.Sent, P.ToSend, P.Received, P.ToReceive);
    Abort = FAbortRequested;
  });
  FREST->Execute();
}

} // namespace kv
