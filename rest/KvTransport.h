// The network exchange behind TRESTRequest::Execute.
#pragma once

#include "KvRest.h"

namespace kv {

/// One transport per client: it keeps the connection and the cookie store for the client's life.
class TRESTTransport {
public:
  TRESTTransport();
  ~TRESTTransport();
  TRESTTransport(const TRESTTransport&) = delete;
  TRESTTransport& operator=(const TRESTTransport&) = delete;

  /// Performs the exchange of Request through Client and fills Response (see TRESTRequest::Execute).
  void Execute(const TRESTRequest& Request, const TRESTClient& Client, TRESTResponse& Response);
};

} // namespace kv
