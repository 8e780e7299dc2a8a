#include "KvNetworkWatch.h"

#include "KV_SysUtils.h"

#include <QNetworkInformation>

namespace kv {

TKvNetworkWatch::TKvNetworkWatch(QObject* Parent) : QObject(Parent) {
  using TInfo = QNetworkInformation;
  if (TInfo::loadBackendByFeatures(TInfo::Feature::Reachability)) {
    TInfo* Info = TInfo::instance();
    FBackend = Info->backendName();
    FOnline = Info->reachability() == TInfo::Reachability::Online;
    connect(Info, &TInfo::reachabilityChanged, this,
            [this](TInfo::Reachability Now) { Take(Now == TInfo::Reachability::Online); });
    return;
  }
  // No backend (no NetworkManager on the bus, no GLib monitor): the library's own look at the links,
  // which costs one system call while nothing changes.
  FOnline = IsInternetConnected();
  auto* Timer = new QTimer(this);
  connect(Timer, &QTimer::timeout, this, [this] { Take(IsInternetConnected()); });
  Timer->start(NetworkCheckMs);
}

void TKvNetworkWatch::Take(bool Online) {
  const bool Returned = Online && !FOnline;
  FOnline = Online;
  if (Returned && FOnReturn)
    FOnReturn();
}

} // namespace kv
