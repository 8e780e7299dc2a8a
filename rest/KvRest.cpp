#include "KvRest.h"

#include "KvTransport.h"

namespace kv {

std::u16string MethodName(TRESTRequestMethod Method) {
  switch (Method) {
  case rmPOST:
    return u"POST";
  case rmPUT:
    return u"PUT";
  case rmGET:
    return u"GET";
  case rmDELETE:
    return u"DELETE";
  case rmPATCH:
    return u"PATCH";
  }
  return u"GET";
}

int TRESTRequestParameterList::IndexOf(std::u16string_view Name) const {
  for (size_t I = 0; I < FItems.size(); ++I)
    if (SameText(FItems[I].Name, Name))
      return static_cast<int>(I);
  return -1;
}

const TRESTRequestParameter* TRESTRequestParameterList::ParameterByName(std::u16string_view Name) const {
  const int Index = IndexOf(Name);
  return Index < 0 ? nullptr : &FItems[static_cast<size_t>(Index)];
}

void TRESTRequestParameterList::Delete(int Index) {
  FItems.erase(FItems.begin() + Index);
}

TRESTRequestParameter& TRESTRequestParameterList::AddItem(std::u16string_view Name, std::u16string_view Value,
                                                          TRESTRequestParameterKind Kind,
                                                          TRESTRequestParameterOptions Options,
                                                          std::u16string_view ContentType) {
  TRESTRequestParameter Item{std::u16string(Name), std::u16string(Value), Kind, Options,
                             std::u16string(ContentType)};
  const int Index = IndexOf(Name);
  if (Index >= 0)
    return FItems[static_cast<size_t>(Index)] = std::move(Item);
  FItems.push_back(std::move(Item));
  return FItems.back();
}

TRESTRequestParameter& TRESTRequestParameterList::Append(TRESTRequestParameter Parameter) {
  const int Index = IndexOf(Parameter.Name);
  if (Index >= 0)
    Delete(Index);
  FItems.push_back(std::move(Parameter));
  return FItems.back();
}

TRESTClient::TRESTClient(TComponent* AOwner) : TComponent(AOwner) {}

TRESTClient::~TRESTClient() = default;

std::u16string TrimAddress(std::u16string_view Address) {
  std::u16string Out = Trim(Address);
  while (!Out.empty() && Out.back() == u'/')
    Out.pop_back();
  return Out;
}

void TRESTClient::SetBaseURL(std::u16string_view Value) {
  FBaseURL = TrimAddress(Value);
}

TRESTTransport& TRESTClient::Transport() {
  if (!FTransport)
    FTransport = std::make_unique<TRESTTransport>();
  return *FTransport;
}

TRESTResponse::TRESTResponse(TComponent* AOwner) : TComponent(AOwner) {}

void TRESTResponse::Reset() {
  FStatusCode = 0;
  FStatusText.clear();
  FHeaders.Clear();
  FContent.clear();
  FWarning.clear();
}

void TRESTResponse::SetReply(int StatusCode, std::u16string StatusText, TStringList Headers,
                             std::u16string Content) {
  FStatusCode = StatusCode;
  FStatusText = std::move(StatusText);
  FHeaders = std::move(Headers);
  FContent = std::move(Content);
}

TRESTRequest::TRESTRequest(TComponent* AOwner) : TComponent(AOwner) {}

void TRESTRequest::AddParameter(std::u16string_view Name, std::u16string_view Value,
                                TRESTRequestParameterKind Kind) {
  FParams.Append({std::u16string(Name), std::u16string(Value), Kind, 0, u""});
}

void TRESTRequest::AddAuthParameter(std::u16string_view Name, std::u16string_view Value,
                                    TRESTRequestParameterKind Kind, TRESTRequestParameterOptions Options) {
  FTransientParams.Append({std::u16string(Name), std::u16string(Value), Kind, Options | poTransient, u""});
}

std::vector<TRESTRequestParameter> TRESTRequest::EffectiveParams() const {
  TRESTRequestParameterList Merged;
  auto Merge = [&Merged](const TRESTRequestParameterList& List) {
    for (const auto& P : List)
      Merged.AddItem(P.Name, P.Value, P.Kind, P.Options, P.ContentType);
  };
  if (FClient)
    Merge(FClient->Params());
  Merge(FParams);
  if (FClient)
    Merge(FClient->TransientParams());
  Merge(FTransientParams);
  return {Merged.begin(), Merged.end()};
}

void TRESTRequest::Execute() {
  if (!FClient)
    throw Exception(u"The request has no client");
  if (!FResponse)
    throw Exception(u"The request has no response");
  FClient->Transport().Execute(*this, *FClient, *FResponse);
}

} // namespace kv
