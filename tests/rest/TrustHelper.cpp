// kv_trust_helper URL [CAFILE]: one GET through the REST client, trusting the system's roots and
// CAFILE when given. Prints the status code, or the message of the failure. The trust store tests
// run it in a private mount namespace with a system trust store of their making in place.
#include "KvRest.h"

#include <cstdio>

int main(int Argc, char** Argv) {
  if (Argc < 2)
    return 64;
  kv::TRESTClient Client;
  kv::TRESTRequest Request;
  kv::TRESTResponse Response;
  Request.SetClient(&Client);
  Request.SetResponse(&Response);
  Client.SetBaseURL(kv::Utf8ToUtf16(Argv[1]));
  Client.SetCAFile(Argc > 2 ? kv::Utf8ToUtf16(Argv[2]) : u"");
  Request.SetMethod(kv::rmGET);
  try {
    Request.Execute();
    std::printf("%d\n", Response.StatusCode());
  } catch (const kv::Exception& E) {
    std::printf("%s\n", kv::Utf16ToUtf8(E.Message()).c_str());
  }
  return 0;
}
