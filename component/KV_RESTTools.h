// A thin owner of one REST client, request and response, wired together.
#pragma once

#include "KvRest.h"

#include <memory>
#include <string>
#include <string_view>

namespace kv {

/// HTTP methods of an operation; each maps to the REST method of the same position.
enum class TKvMethod { POST, PUT, GET, DELETE, PATCH };

/// Creates and links a client, a request and a response, forwards a few settings and executes.
/// Owns all three; the request and response are also registered with AOwner.
class TKavoRestCustom : public TObject {
public:
  explicit TKavoRestCustom(TComponent* AOwner);
  ~TKavoRestCustom() override;

  const std::u16string& BaseURL() const { return FBaseURL; }
  /// Stores the value, then sets the client's base address to it.
  void SetBaseURL(std::u16string_view Value);
  const std::u16string& Resource() const { return FResource; }
  /// Stores the value, then sets the request's resource to it.
  void SetResource(std::u16string_view Value);

  TRESTClient* Client() const { return FRESTClient.get(); }
  TRESTRequest* Request() const { return FRESTRequest.get(); }
  TRESTResponse* Response() const { return FRESTResponse.get(); }
  /// Replace the owned object (the old one is released) and link the request to the new one.
  void SetClient(std::unique_ptr<TRESTClient> Value);
  void SetRequest(std::unique_ptr<TRESTRequest> Value);
  void SetResponse(std::unique_ptr<TRESTResponse> Value);

  /// Reads the request's current method; writing stores it, then sets the request's method.
  TRESTRequestMethod RequestMothod() const;
  void SetRequestMothod(TRESTRequestMethod Value);

  /// Executes the request synchronously. Any standard exception raised meanwhile is raised again as
  /// an Exception with the same message; anything else passes through unchanged.
  void Execute();

protected:
  std::u16string FBaseURL;
  std::u16string FResource;
  TRESTRequestMethod FMethod{};
  std::unique_ptr<TRESTClient> FRESTClient;
  std::unique_ptr<TRESTRequest> FRESTRequest;
  std::unique_ptr<TRESTResponse> FRESTResponse;
};

/// A REST operation whose HTTP method is chosen when it is created.
class TKavoRestOperation : public TKavoRestCustom {
public:
  TKavoRestOperation(TComponent* AOwner, TKvMethod AMethod);
  ~TKavoRestOperation() override;

  TKvMethod MethodOperation() const { return FMethodOperation; }

private:
  TKvMethod FMethodOperation;
};

} // namespace kv
