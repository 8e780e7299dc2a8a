// Tells the window when the network comes back, so that what waits in the outbox goes out then.
#pragma once

#include "KV_SysUtils.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kv {

/// How often the machine's links are looked at when the kernel's announcements cannot be heard.
inline constexpr int NetworkCheckMs = 60000;

/// Calls its handler when the machine goes from offline to online (an interface other than loopback
/// up, running and addressed). It listens to the kernel's announcements of changed links and
/// addresses, so it costs nothing while nothing changes; where they cannot be heard it looks at the
/// links every NetworkCheckMs.
class TKvNetworkWatch : public QObject {
  Q_OBJECT
public:
  explicit TKvNetworkWatch(QObject* Parent);
  ~TKvNetworkWatch() override;

  void SetOnReturn(std::function<void()> Handler) { FOnReturn = std::move(Handler); }
  /// What reports changes: "netlink" for the kernel's announcements; empty on a timer.
  QString Source() const { return FSource; }
  /// Takes the network's state as the watch found it after an announcement or a look; calls the
  /// handler when it went from offline to online.
  void Take(bool Online);

private:
  std::unique_ptr<TLinkChanges> FLinks;
  std::function<void()> FOnReturn;
  QString FSource;
  bool FOnline = true;
};

} // namespace kv
