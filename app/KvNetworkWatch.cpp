#include "KvNetworkWatch.h"

#include <QSocketNotifier>
#include <QTimer>

namespace kv {

TKvNetworkWatch::TKvNetworkWatch(QObject* Parent)
    : QObject(Parent), FLinks(std::make_unique<TLinkChanges>()), FOnline(IsInternetConnected()) {
  if (FLinks->Handle() >= 0) {
    FSource = QStringLiteral("netlink");
    auto* Notifier = new QSocketNotifier(FLinks->Handle(), QSocketNotifier::Read, this);
    connect(Notifier, &QSocketNotifier::activated, this, [this] {
      FLinks->Drain();
      Take(IsInternetConnected());
    });
    return;
  }
  // No announcements (a sandbox without netlink): the library's own look at the links, which costs
  // one system call while nothing changes.
  auto* Timer = new QTimer(this);
  connect(Timer, &QTimer::timeout, this, [this] { Take(IsInternetConnected()); });
  Timer->start(NetworkCheckMs);
}

TKvNetworkWatch::~TKvNetworkWatch() = default;

void TKvNetworkWatch::Take(bool Online) {
  const bool Returned = Online && !FOnline;
  FOnline = Online;
  if (Returned && FOnReturn)
    FOnReturn();
}

} // namespace kv
