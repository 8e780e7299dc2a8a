// A tiny program for the tests that watch the outbox's system calls:
//   keep OUTBOX TEXT   keeps a notify notification with TEXT in OUTBOX and prints its id
#include "KvDelivery.h"

#include <cstdio>
#include <string_view>

int main(int Argc, char** Argv) {
  if (Argc != 4 || std::string_view(Argv[1]) != "keep") {
    std::fprintf(stderr, "usage: kv_delivery_helper keep OUTBOX TEXT\n");
    return 64;
  }
  try {
    kv::TNotification N;
    N.Text = kv::Utf8ToUtf16(Argv[3]);
    std::printf("%s\n", kv::TOutbox(Argv[2]).Keep(N).c_str());
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
}
