// A tiny program for the tests that watch the outbox's system calls:
//   keep OUTBOX TEXT   keeps a notify notification with TEXT in OUTBOX and prints its id
//   flush OUTBOX       flushes OUTBOX with the token "ntok" and prints how many were delivered
#include "KvDelivery.h"

#include <cstdio>
#include <string_view>

int main(int Argc, char** Argv) {
  const std::string_view Mode = Argc > 1 ? Argv[1] : "";
  if (!(Argc == 4 && Mode == "keep") && !(Argc == 3 && Mode == "flush")) {
    std::fprintf(stderr, "usage: kv_delivery_helper keep OUTBOX TEXT | flush OUTBOX\n");
    return 64;
  }
  try {
    kv::TOutbox Outbox(Argv[2]);
    if (Mode == "flush") {
      const kv::TFlushResult R = Outbox.Flush([](kv::TDeliveryService) { return u"ntok"; }, {});
      std::printf("%zu\n", R.Delivered);
      return 0;
    }
    kv::TNotification N;
    N.Text = kv::Utf8ToUtf16(Argv[3]);
    std::printf("%s\n", Outbox.Keep(N).c_str());
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
}
