// Writes the application icon into an icon-theme tree at build time, from the same drawing as the
// window icon: FOLDER/hicolor/NxN/apps/ID.png for each size and FOLDER/hicolor/scalable/apps/ID.svg.
// usage: kv_icon_export FOLDER ID   (runs under any Qt platform; the build uses offscreen)
#include "KvIcons.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

int main(int Argc, char** Argv) {
  QGuiApplication Application(Argc, Argv);
  if (Argc != 3) {
    std::fputs("usage: kv_icon_export FOLDER ID\n", stderr);
    return 64;
  }
  const QString Theme = QString::fromLocal8Bit(Argv[1]) + QStringLiteral("/hicolor/");
  const QString Id = QString::fromLocal8Bit(Argv[2]);
  for (int Size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString Folder = Theme + QStringLiteral("%1x%1/apps/").arg(Size);
    if (!QDir().mkpath(Folder) ||
        !kv::SpeechBubblePicture(Size).save(Folder + Id + QStringLiteral(".png"), "PNG")) {
      std::fprintf(stderr, "kv_icon_export: cannot write %s\n", qPrintable(Folder));
      return 1;
    }
  }
  QFile Svg(Theme + QStringLiteral("scalable/apps/") + Id + QStringLiteral(".svg"));
  if (!QDir().mkpath(Theme + QStringLiteral("scalable/apps")) || !Svg.open(QIODevice::WriteOnly) ||
      Svg.write(kv::SpeechBubbleSvg()) < 0) {
    std::fprintf(stderr, "kv_icon_export: cannot write %s\n", qPrintable(Svg.fileName()));
    return 1;
  }
  return 0;
}
