#include "KV_RESTTools.h"

namespace kv {

TKavoRestCustom::TKavoRestCustom(TComponent* AOwner)
    : FRESTClient(std::make_unique<TRESTClient>(nullptr)),
      FRESTRequest(std::make_unique<TRESTRequest>(AOwner)),
      FRESTResponse(std::make_unique<TRESTResponse>(AOwner)) {
  FRESTResponse->SetContentType(u"");
  FRESTRequest->SetClient(FRESTClient.get());
  FRESTRequest->SetResponse(FRESTResponse.get());
}

TKavoRestCustom::~TKavoRestCustom() {
  // Client first, then response, then request; each leaves its owner's registry as it goes.
  FRESTClient.reset();
  FRESTResponse.reset();
  FRESTRequest.reset();
}

void TKavoRestCustom::SetBaseURL(std::u16string_view Value) {
  FBaseURL = Value;
  FRESTClient->SetBaseURL(FBaseURL);
}

void TKavoRestCustom::SetResource(std::u16string_view Value) {
  FResource = Value;
  FRESTRequest->SetResource(FResource);
}

void TKavoRestCustom::SetClient(std::unique_ptr<TRESTClient> Value) {
  FRESTClient = std::move(Value);
  if (FRESTRequest)
    FRESTRequest->SetClient(FRESTClient.get());
}

void TKavoRestCustom::SetRequest(std::unique_ptr<TRESTRequest> Value) {
  FRESTRequest = std::move(Value);
  if (FRESTRequest) {
    FRESTRequest->SetClient(FRESTClient.get());
    FRESTRequest->SetResponse(FRESTResponse.get());
  }
}

void TKavoRestCustom::SetResponse(std::unique_ptr<TRESTResponse> Value) {
  FRESTResponse = std::move(Value);
  if (FRESTRequest)
    FRESTRequest->SetResponse(FRESTResponse.get());
}

TRESTRequestMethod TKavoRestCustom::RequestMothod() const {
  return FRESTRequest->Method();
}

void TKavoRestCustom::SetRequestMothod(TRESTRequestMethod Value) {
  FMethod = Value;
  FRESTRequest->SetMethod(Value);
}

void TKavoRestCustom::Execute() {
  try {
    FRESTRequest->Execute();
  } catch (const std::exception& E) {
    throw Exception(ExceptionMessage(E));
  }
}

TKavoRestOperation::TKavoRestOperation(TComponent* AOwner, TKvMethod AMethod)
    : TKavoRestCustom(AOwner), FMethodOperation(AMethod) {
  FRESTRequest->SetMethod(static_cast<TRESTRequestMethod>(static_cast<int>(AMethod)));
}

TKavoRestOperation::~TKavoRestOperation() = default;

} // namespace kv
