// Tells the window when the network comes back, so that what waits in the outbox goes out then.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace kv {

/// How often the machine's links are looked at when no network information backend loads.
inline constexpr int NetworkCheckMs = 60000;

/// Calls its handler when the machine goes from offline to online. It listens to Qt's network
/// information where a backend loads (NetworkManager, GLib's network monitor); without one it looks
/// at the machine's links every NetworkCheckMs.
class TKvNetworkWatch : public QObject {
  Q_OBJECT
public:
  explicit TKvNetworkWatch(QObject* Parent);

  void SetOnReturn(std::function<void()> Handler) { FOnReturn = std::move(Handler); }
  /// The backend that reports changes; empty when the links are looked at on a timer.
  QString Backend() const { return FBackend; }

private:
  void Take(bool Online);

  std::function<void()> FOnReturn;
  QString FBackend;
  bool FOnline = true;
};

} // namespace kv
