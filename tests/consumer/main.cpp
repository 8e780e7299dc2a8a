// Sends one message: consumer ORIGIN CA_FILE TOKEN TEXT. Exit 0 when the service answered 2xx.
#include <KV_LineNotify.h>

#include <iostream>

// Feeds the arguments to the component, sends once and maps the outcome to an exit code: 64 for
// wrong usage, 2 for an exception, 1 for a status outside 200-299.
int main(int Argc, char** Argv) {
  if (Argc != 5) {
    std::cerr << "usage: consumer ORIGIN CA_FILE TOKEN TEXT\n";
    return 64;
  }
  kv::TKavoLineNotify Notify;
  Notify.SetApiOrigin(kv::Utf8ToUtf16(Argv[1]));
  Notify.RestOperation().Client()->SetCAFile(kv::Utf8ToUtf16(Argv[2]));
  Notify.SetAccess_Token(kv::Utf8ToUtf16(Argv[3]));
  Notify.Text().Add(kv::Utf8ToUtf16(Argv[4]));
  // Stays 0, and so exits 1, unless the handler below stores a 2xx code; a blank token or text
  // also reports 0.
  int Status = 0;
  Notify.SetOnAfterSendMessage(
      [&](kv::TObject*, int Code, const std::u16string& Text, kv::TStringList&, kv::TStringList&) {
        Status = Code;
        std::cout << Code << ' ' << kv::Utf16ToUtf8(Text) << '\n';
      });
  try {
    Notify.SendMessage();
  } catch (const kv::Exception& E) {
    std::cerr << E.what() << '\n';
    return 2;
  }
  return Status >= 200 && Status < 300 ? 0 : 1;
}
