// Many sends through one component (benchmark 2). Times the sends alone, not the process start.
//
// usage: kv_send_many ORIGIN CAFILE TOKEN MESSAGE COUNT
// Prints "sends N ok K seconds S rate R" (R: sends per second).
#include "KV_LineNotify.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int Argc, char** Argv) {
  if (Argc < 6) {
    std::fputs("usage: kv_send_many ORIGIN CAFILE TOKEN MESSAGE COUNT\n", stderr);
    return 64;
  }
  const int Count = std::atoi(Argv[5]);
  kv::TKavoLineNotify Notify;
  Notify.SetApiOrigin(kv::Utf8ToUtf16(Argv[1]));
  Notify.RestOperation().Client()->SetCAFile(kv::Utf8ToUtf16(Argv[2]));
  Notify.SetAccess_Token(kv::Utf8ToUtf16(Argv[3]));
  const std::u16string Message = kv::Utf8ToUtf16(Argv[4]);
  int Ok = 0;
  Notify.SetOnAfterSendMessage([&](kv::TObject*, int S, const std::u16string&, kv::TStringList&,
                                   kv::TStringList&) { Ok += S == 200; });

  // The timer starts once libcurl is loaded and the handle made, as the libcurl loop's does: our
  // component loads libcurl with its first exchange rather than at process start.
  Notify.RestOperation().Client()->Transport();
  const auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Count; ++I) {
    // As a host would: the message is set afresh for each send.
    Notify.Text().Clear();
    Notify.Text().Add(Message);
    try {
      Notify.SendMessage();
    } catch (const kv::Exception& E) {
      std::fprintf(stderr, "send %d: %s\n", I, kv::Utf16ToUtf8(E.Message()).c_str());
    }
  }
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("sends %d ok %d seconds %.6f rate %.1f\n", Count, Ok, Seconds, Count / Seconds);
  return Ok == Count ? 0 : 1;
}
