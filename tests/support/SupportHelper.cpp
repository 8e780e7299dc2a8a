// A tiny program for the tests that must run the support routines in another namespace:
//   online                 prints 1 or 0, the online probe's answer
//   write-store PATH TOKEN stores TOKEN in the token store at PATH; prints "written" or the failure
#include "KV_SysUtils.h"
#include "KvClasses.h"
#include "KvIniFile.h"
#include "KvText.h"

#include <cstdio>
#include <string>

int main(int Argc, char** Argv) {
  const std::string Command = Argc > 1 ? Argv[1] : "";
  if (Command == "online" && Argc == 2) {
    std::puts(kv::IsInternetConnected() ? "1" : "0");
    return 0;
  }
  if (Command == "write-store" && Argc == 4) {
    try {
      kv::WriteStoredToken(Argv[2], kv::Utf8ToUtf16(Argv[3]));
      std::puts("written");
    } catch (const kv::Exception& E) {
      std::puts(E.what());
    }
    return 0;
  }
  std::fputs("usage: kv_support_helper online | write-store PATH TOKEN\n", stderr);
  return 2;
}
