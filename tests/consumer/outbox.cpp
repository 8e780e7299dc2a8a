// Keeps one notification in an outbox and flushes it: consumer_outbox ORIGIN CA_FILE TOKEN TEXT OUTBOX.
// Exit 0 when the flush delivered it.
#include <KvDelivery.h>

#include <iostream>

int main(int Argc, char** Argv) {
  if (Argc != 6) {
    std::cerr << "usage: consumer_outbox ORIGIN CA_FILE TOKEN TEXT OUTBOX\n";
    return 64;
  }
  try {
    kv::TOutbox Outbox(Argv[5]);
    kv::TNotification N;
    N.ApiOrigin = kv::Utf8ToUtf16(Argv[1]);
    N.CAFile = kv::Utf8ToUtf16(Argv[2]);
    N.Text = kv::Utf8ToUtf16(Argv[4]);
    std::cout << "kept " << Outbox.Keep(N) << '\n';
    const std::u16string Token = kv::Utf8ToUtf16(Argv[3]);
    const kv::TFlushResult R = Outbox.Flush([&](kv::TDeliveryService) { return Token; }, {});
    std::cout << "delivered " << R.Delivered << ", waiting " << R.Waiting << '\n';
    return R.Delivered == 1 && R.Waiting == 0 ? 0 : 1;
  } catch (const kv::Exception& E) {
    std::cerr << E.what() << '\n';
    return 2;
  }
}
