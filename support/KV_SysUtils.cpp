#include "KV_SysUtils.h"

#include "KvText.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace kv {

std::u16string ToUTF8CharString(std::u16string_view Text) {
  return BytesToChars(Utf16ToUtf8(Text));
}

bool IsInternetConnected() {
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0)
    return false;
  bool Connected = false;
  for (ifaddrs* It = List; It && !Connected; It = It->ifa_next) {
    if (!It->ifa_addr)
      continue;
    const int Family = It->ifa_addr->sa_family;
    const unsigned Flags = It->ifa_flags;
    Connected = (Family == AF_INET || Family == AF_INET6) && (Flags & IFF_UP) && (Flags & IFF_RUNNING) &&
                !(Flags & IFF_LOOPBACK);
  }
  freeifaddrs(List);
  return Connected;
}

} // namespace kv
