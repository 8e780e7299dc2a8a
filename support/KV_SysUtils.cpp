#include "KV_SysUtils.h"

#include "KvText.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace kv {

std::u16string ToUTF8CharString(std::u16string_view Text) {
  return BytesToChars(Utf16ToUtf8(Text));
}

namespace {

bool CountsAsOnline(unsigned Flags) {
  return (Flags & IFF_UP) && (Flags & IFF_RUNNING) && !(Flags & IFF_LOOPBACK);
}

/// True when any interface other than loopback is up and running with an IPv4 or IPv6 address.
bool ProbeInterfaces() {
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0)
    return false;
  bool Connected = false;
  for (ifaddrs* It = List; It && !Connected; It = It->ifa_next) {
    if (!It->ifa_addr)
      continue;
    const int Family = It->ifa_addr->sa_family;
    Connected = (Family == AF_INET || Family == AF_INET6) && CountsAsOnline(It->ifa_flags);
  }
  freeifaddrs(List);
  return Connected;
}

/// Keeps the probe's last answer and asks again only after the kernel has announced a change of
/// links or addresses on a netlink socket. The probe runs before every send and has the kernel
/// gather every interface with its statistics, which costs about as much as a whole exchange on a
/// kept-alive connection; checking for announcements is one system call. Without the socket every
/// call probes.
class TNetworkWatch {
public:
  static TNetworkWatch& Get() {
    static TNetworkWatch Watch;
    return Watch;
  }
  bool Online() {
    std::lock_guard<std::mutex> Guard(FLock);
    if (!FLinks || Forked) { // a child process must not share its parent's announcements
      FLinks.reset();
      FLinks.emplace();
      Forked = false;
      FKnown = false;
    }
    if (FLinks->Handle() < 0)
      return ProbeInterfaces();
    if (FLinks->Drain() || !FKnown) {
      FOnline = ProbeInterfaces();
      FKnown = true;
    }
    return FOnline;
  }

private:
  // Around a fork the lock is held, so the child gets it unlocked and knows that it was forked.
  TNetworkWatch() {
    ::pthread_atfork([] { Get().FLock.lock(); }, [] { Get().FLock.unlock(); },
                     [] {
                       Get().Forked = true;
                       Get().FLock.unlock();
                     });
  }

  std::mutex FLock;
  std::optional<TLinkChanges> FLinks; // opened by the first question
  bool Forked = false;
  bool FKnown = false;
  bool FOnline = false;
};

} // namespace

bool IsInternetConnected() {
  return TNetworkWatch::Get().Online();
}

TLinkChanges::TLinkChanges() {
  FSocket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (FSocket < 0)
    return;
  sockaddr_nl Address{};
  Address.nl_family = AF_NETLINK;
  Address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
    ::close(FSocket);
    FSocket = -1;
  }
}

TLinkChanges::~TLinkChanges() {
  if (FSocket >= 0)
    ::close(FSocket);
}

bool TLinkChanges::Drain() {
  if (FSocket < 0)
    return false;
  bool Any = false;
  char Buffer[8192];
  for (;;) {
    const ssize_t N = ::recv(FSocket, Buffer, sizeof Buffer, 0);
    if (N > 0) {
      Any = true;
      continue;
    }
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Any;
    return true; // ENOBUFS: the queue overflowed and announcements were dropped; or an error
  }
}

} // namespace kv
