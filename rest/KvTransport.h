// The network exchange behind TRESTRequest::Execute.
#pragma once

#include "KvRest.h"

#include <memory>

namespace kv {

/// One transport per client: it keeps one libcurl handle, and with it the open connection and the
/// cookie store, for the client's life.
///
/// Redirects are followed here rather than by libcurl, so that exactly 301, 302, 303 and 307 are
/// followed (308 is a final reply), at most 5 per exchange, a POST turns into a GET without a body on
/// 301/302/303, the "Authorization" header only goes to the origin of the first request, and a
/// redirect from https to plain http is refused.
///
/// The proxy is chosen for each hop as KvProxyChoice.h tells. A proxy that cannot be reached or
/// refuses the tunnel fails the exchange with a message naming it; one that wants credentials (407)
/// gives its reply as the outcome.
///
/// Time-outs: the connect time-out bounds name resolution, the TCP connect and the TLS handshake
/// (libcurl's connect time-out). The send and receive time-outs bound silence: from the moment the
/// connection is ready, the exchange fails when no byte has moved for the send time-out while the
/// body is going out, or for the receive time-out while the reply is awaited or read (a libcurl
/// progress callback, which libcurl calls at least about once a second, so a time-out is noticed
/// within about a second of running out). Beyond silence, the whole reply must have come within the
/// client's reply deadline of the request's last byte, and an upload fails when it moves slower than
/// the client's least rate over a whole window (KvTransferWatch.h).
///
/// Every failure raises TRESTFailure (KvRestFailure.h), whose kind a caller can branch on. A 2xx reply
/// whose status line and header lines came whole is the outcome even when its body broke (cut short,
/// not valid gzip, over the size limit): the response's Warning() says what was wrong.
class TRESTTransport {
public:
  TRESTTransport();
  ~TRESTTransport();
  TRESTTransport(const TRESTTransport&) = delete;
  TRESTTransport& operator=(const TRESTTransport&) = delete;

  /// Performs the exchange of Request through Client and fills Response (see TRESTRequest::Execute).
  void Execute(const TRESTRequest& Request, const TRESTClient& Client, TRESTResponse& Response);

  /// The proxy the last exchange was set to go through, without credentials; empty when direct. With
  /// the no_proxy variable set, libcurl may still have gone direct.
  std::string LastProxy() const;

  /// The most redirects one exchange follows; one more raises.
  static constexpr int MaxRedirects = 5;

private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

} // namespace kv
