// Reports when a window is first painted and, once the program has settled, its resident memory:
// the two figures benchmark 4 compares. Prints "shown" at the first paint, then "rss <KiB>" after
// SettleMs of idling, and ends the event loop.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace kvbench {

inline long ResidentKiB() {
  long Size = 0, Resident = 0;
  if (std::FILE* F = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(F, "%ld %ld", &Size, &Resident) != 2)
      Resident = 0;
    std::fclose(F);
  }
  return Resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

class TWindowProbe : public QObject {
public:
  TWindowProbe(QWidget* Window, int SettleMs) : QObject(Window), FSettleMs(SettleMs) {
    Window->installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Event->type() == QEvent::Paint && !FShown) {
      FShown = true;
      std::printf("shown\n");
      std::fflush(stdout);
      // Queued behind whatever the first paint set going, then the settling time.
      QTimer::singleShot(FSettleMs, this, [] {
        std::printf("rss %ld\n", ResidentKiB());
        std::fflush(stdout);
        QCoreApplication::exit(0);
      });
    }
    return QObject::eventFilter(Watched, Event);
  }

private:
  int FSettleMs;
  bool FShown = false;
};

} // namespace kvbench
