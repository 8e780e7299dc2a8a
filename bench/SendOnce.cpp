// One send through the component, as a small program would make it: the process's whole life is
// what benchmark 1 times, and with an image file, what benchmark 3 times and measures.
//
// usage: kv_send_once ORIGIN CAFILE TOKEN MESSAGE [IMAGEFILE]
// Exit status 0 when the service answered 200, 1 for another answer, 2 when the exchange failed.
#include "KV_LineNotify.h"

#include <cstdio>
#include <string>

int main(int Argc, char** Argv) {
  if (Argc < 5) {
    std::fputs("usage: kv_send_once ORIGIN CAFILE TOKEN MESSAGE [IMAGEFILE]\n", stderr);
    return 64;
  }
  kv::TKavoLineNotify Notify;
  Notify.SetApiOrigin(kv::Utf8ToUtf16(Argv[1]));
  Notify.RestOperation().Client()->SetCAFile(kv::Utf8ToUtf16(Argv[2]));
  Notify.SetAccess_Token(kv::Utf8ToUtf16(Argv[3]));
  Notify.Text().Add(kv::Utf8ToUtf16(Argv[4]));
  if (Argc > 5)
    Notify.SetimageFile(kv::Utf8ToUtf16(Argv[5]));
  int Status = 0;
  Notify.SetOnAfterSendMessage(
      [&](kv::TObject*, int S, const std::u16string&, kv::TStringList&, kv::TStringList&) { Status = S; });
  try {
    Notify.SendMessage();
  } catch (const kv::Exception& E) {
    std::fprintf(stderr, "%s\n", kv::Utf16ToUtf8(E.Message()).c_str());
    return 2;
  }
  return Status == 200 ? 0 : 1;
}
