// KV_SysUtils (with an underscore): widening text to one character per UTF-8 byte, and the online probe.
#pragma once

#include <string>
#include <string_view>

namespace kv {

/// The UTF-8 bytes of Text, one character per byte, each character's code being the byte (0 to 255).
/// An unpaired surrogate becomes the bytes of U+FFFD, so no invalid UTF-8 reaches the wire.
std::u16string ToUTF8CharString(std::u16string_view Text);

/// True when any network interface other than loopback is up and running with an address.
/// Generates no traffic, so true does not prove that a server is reachable.
bool IsInternetConnected();

/// A socket on which the kernel announces each change of the machine's links and addresses, for a
/// program that waits for the network to come back without asking on a timer. Watch Handle() for
/// reading (a poll, an event loop's socket notifier), then Drain() it and look again.
class TLinkChanges {
public:
  TLinkChanges();
  ~TLinkChanges();
  TLinkChanges(const TLinkChanges&) = delete;
  TLinkChanges& operator=(const TLinkChanges&) = delete;

  /// The socket, non-blocking; -1 when the kernel gave none (no netlink in a sandbox, say).
  int Handle() const { return FSocket; }
  /// Reads everything announced so far; true when anything was (or announcements were lost).
  bool Drain();

private:
  int FSocket = -1;
};

} // namespace kv
