/*
 * Settings made on the wrapper go straight to whichever client, request or response its pointers
 * currently name, and Execute runs that request. Replacing a part renews the links but copies no
 * earlier setting, so address, resource and method must be set again on a new one.
 */
#include "KV_RESTTools.h"

namespace kv {

TRESTRequestMethod RestMethod(TKvMethod Method) {
  switch (Method) {
  case TKvMethod::POST:
    return rmPOST;
  case TKvMethod::PUT:
    return rmPUT;
  case TKvMethod::GET:
    return rmGET;
  case TKvMethod::DELETE:
    return rmDELETE;
  case TKvMethod::PATCH:
    return rmPATCH;
  }
  // Reached only by a value cast from outside the enumeration: static_cast<TKvMethod>(7) raises
  // "Unknown method 7".
  throw Exception(u"Unknown method " + IntToStr(static_cast<int>(Method)));
}

TKavoRestCustom::TKavoRestCustom(TComponent* AOwner)
    : FOwnRequest(AOwner), FOwnResponse(AOwner), FOwnClient(nullptr) {
  FRESTResponse->SetContentType(u"");
  FRESTRequest->SetClient(FRESTClient);
  FRESTRequest->SetResponse(FRESTResponse);
}

void TKavoRestCustom::SetBaseURL(std::u16string_view Value) {
  FBaseURL = Value;
  FRESTClient->SetBaseURL(FBaseURL);
}

void TKavoRestCustom::SetResource(std::u16string_view Value) {
  FResource = Value;
  FRESTRequest->SetResource(FResource);
}

void TKavoRestCustom::SetClient(TRESTClient* Value) {
  FRESTClient = Value;
  if (FRESTRequest)
    FRESTRequest->SetClient(FRESTClient);
}

void TKavoRestCustom::SetRequest(TRESTRequest* Value) {
  FRESTRequest = Value;
  // Null is accepted here, but SetResource, SetRequestMothod and Execute dereference the pointer,
  // so a request must be set again before them.
  if (FRESTRequest) {
    FRESTRequest->SetClient(FRESTClient);
    FRESTRequest->SetResponse(FRESTResponse);
  }
}

void TKavoRestCustom::SetResponse(TRESTResponse* Value) {
  FRESTResponse = Value;
  if (FRESTRequest)
    FRESTRequest->SetResponse(FRESTResponse);
}

TRESTRequestMethod TKavoRestCustom::RequestMothod() const {
  return FRESTRequest->Method();
}

void TKavoRestCustom::SetRequestMothod(TRESTRequestMethod Value) {
  FRESTRequest->SetMethod(Value);
}

void TKavoRestCustom::Execute() {
  try {
    FRESTRequest->Execute();
  } catch (const Exception&) {
    throw; // the exchange's failure, its kind kept for the caller to branch on
  } catch (const std::exception& E) {
    std::throw_with_nested(Exception(ExceptionMessage(E)));
  }
}

TKavoRestOperation::TKavoRestOperation(TComponent* AOwner, TKvMethod AMethod)
    : TKavoRestCustom(AOwner), FMethodOperation(AMethod) {
  // The base constructor has already linked the wrapper's own request, which takes the method; one
  // given later to SetRequest keeps its own.
  FRESTRequest->SetMethod(RestMethod(AMethod));
}

} // namespace kv
