#include "KvTransport.h"

namespace kv {

TRESTTransport::TRESTTransport() = default;
TRESTTransport::~TRESTTransport() = default;

void TRESTTransport::Execute(const TRESTRequest&, const TRESTClient&, TRESTResponse&) {
  throw Exception(u"The network exchange is not available in this build");
}

} // namespace kv
