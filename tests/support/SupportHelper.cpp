// A tiny program for the tests that must run the support routines in another namespace:
//   online                 prints 1 or 0, the online probe's answer
//   online-around CMD...   prints the probe's answer, then again after each shell command CMD, all
//                          in one process (the answer is kept between changes of the network)
//   link-changes CMD       prints 1 when CMD made the kernel announce a change of links or
//                          addresses, else 0
//   online-fork CMD        prints the probe's answer, runs CMD, forks: the child prints the probe's
//                          answer, then the parent does again
//   write-store PATH TOKEN stores TOKEN in the token store at PATH; prints "written" or the failure
//   store-path EXE CONFIG  prints where the token store of a program in folder EXE lives, with the
//                          user's configuration folder CONFIG
#include "KV_SysUtils.h"
#include "KvClasses.h"
#include "KvIniFile.h"
#include "KvStorePlace.h"
#include "KvText.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

/// Prints 1 when running Command made the kernel announce a change of links or addresses within
/// two seconds, else 0.
int LinkChanges(const char* Command) {
  kv::TLinkChanges Changes;
  if (Changes.Handle() < 0)
    return 4;
  Changes.Drain();
  if (std::system(Command) != 0)
    return 3;
  pollfd Watch{Changes.Handle(), POLLIN, 0};
  const bool Readable = ::poll(&Watch, 1, 2000) == 1;
  std::puts(Readable && Changes.Drain() ? "1" : "0");
  return 0;
}

} // namespace

int main(int Argc, char** Argv) {
  const std::string Command = Argc > 1 ? Argv[1] : "";
  if (Command == "online" && Argc == 2) {
    std::puts(kv::IsInternetConnected() ? "1" : "0");
    return 0;
  }
  if (Command == "online-around") {
    std::printf("%d", kv::IsInternetConnected() ? 1 : 0);
    for (int I = 2; I < Argc; ++I) {
      std::fflush(stdout);
      if (std::system(Argv[I]) != 0)
        return 3;
      std::printf(" %d", kv::IsInternetConnected() ? 1 : 0);
    }
    std::puts("");
    return 0;
  }
  if (Command == "online-fork" && Argc == 3) {
    std::printf("%d", kv::IsInternetConnected() ? 1 : 0);
    std::fflush(stdout);
    if (std::system(Argv[2]) != 0)
      return 3;
    const pid_t Child = ::fork();
    if (Child == 0) {
      std::printf(" %d", kv::IsInternetConnected() ? 1 : 0);
      std::fflush(stdout);
      ::_exit(0);
    }
    int Status = 0;
    ::waitpid(Child, &Status, 0);
    std::printf(" %d\n", kv::IsInternetConnected() ? 1 : 0);
    return 0;
  }
  if (Command == "link-changes" && Argc == 3)
    return LinkChanges(Argv[2]);
  if (Command == "write-store" && Argc == 4) {
    try {
      kv::WriteStoredToken(Argv[2], kv::Utf8ToUtf16(Argv[3]));
      std::puts("written");
    } catch (const kv::Exception& E) {
      std::puts(E.what());
    }
    return 0;
  }
  if (Command == "store-path" && Argc == 4) {
    std::puts(kv::TokenStorePathFor(Argv[2], Argv[3]).c_str());
    return 0;
  }
  std::fputs("usage: kv_support_helper online | online-around CMD... | online-fork CMD | link-changes CMD"
             " | write-store PATH TOKEN"
             " | store-path EXE CONFIG\n",
             stderr);
  return 2;
}
