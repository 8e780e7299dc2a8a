// KV_RESTTools: a thin owner of one REST client, request and response, wired together.
#pragma once

#include "KvRest.h"

#include <string>
#include <string_view>

namespace kv {

/// HTTP methods of an operation; each maps to the REST method of the same name.
enum class TKvMethod { POST, PUT, GET, DELETE, PATCH };

/// The REST client's method for Method. Raises Exception for a value outside the enumeration.
TRESTRequestMethod RestMethod(TKvMethod Method);

/// Creates and links a client, a request and a response, forwards a few settings and executes.
/// The three live inside the wrapper and go with it, the client first, then the response, then the
/// request. The request and response are also registered with AOwner, the client is not; as they are
/// not created with new, an AOwner that goes first only detaches them (see TComponent), so the wrapper
/// may outlive it.
class TKavoRestCustom : public TObject {
public:
  explicit TKavoRestCustom(TComponent* AOwner);

  const std::u16string& BaseURL() const { return FBaseURL; }
  /// Stores the value, then sets the client's base address to it.
  void SetBaseURL(std::u16string_view Value);
  const std::u16string& Resource() const { return FResource; }
  /// Stores the value, then sets the request's resource to it.
  void SetResource(std::u16string_view Value);

  /// The parts in use: the wrapper's own until a setter points elsewhere.
  TRESTClient* Client() const { return FRESTClient; }
  TRESTRequest* Request() const { return FRESTRequest; }
  TRESTResponse* Response() const { return FRESTResponse; }
  /// Replace the reference in use and link the request to it. The object stays its caller's, who keeps
  /// it alive while the wrapper uses it; the wrapper's own part stays unused until the wrapper goes.
  void SetClient(TRESTClient* Value);
  void SetRequest(TRESTRequest* Value);
  void SetResponse(TRESTResponse* Value);

  /// Reads the request's current method; writing sets the request's method.
  TRESTRequestMethod RequestMothod() const;
  void SetRequestMothod(TRESTRequestMethod Value);

  /// Executes the request synchronously. An Exception (the exchange's TRESTFailure among them) passes
  /// through as it is; any other standard exception is raised again as an Exception with the same
  /// message, the original nested in it; anything else passes through unchanged.
  void Execute();

protected:
  std::u16string FBaseURL;
  std::u16string FResource;
  TRESTClient* FRESTClient = &FOwnClient;
  TRESTRequest* FRESTRequest = &FOwnRequest;
  TRESTResponse* FRESTResponse = &FOwnResponse;

private:
  // Declared so that they are destroyed client, response, request. The client, which has no owner,
  // is therefore made after the other two, which nothing can tell from making it first.
  TRESTRequest FOwnRequest;
  TRESTResponse FOwnResponse;
  TRESTClient FOwnClient;
};

/// A REST operation whose HTTP method is chosen when it is created.
class TKavoRestOperation : public TKavoRestCustom {
public:
  TKavoRestOperation(TComponent* AOwner, TKvMethod AMethod);

  TKvMethod MethodOperation() const { return FMethodOperation; }

private:
  TKvMethod FMethodOperation;
};

} // namespace kv
