// The yardstick for benchmark 4: a bare Qt Widgets window of the main window's size, with the same
// visual style and nothing else. With --text it shows one line of text as well, so that it loads the
// fonts (fontconfig's configuration and a font engine), which the bare window never needs.
#include "KvStyles.h"
#include "WindowProbe.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  kv::TStyleManager::TrySetStyle(QStringLiteral("Tablet Light"));
  QWidget Window;
  Window.resize(850, 544);
  Window.setWindowTitle(QStringLiteral("Bare window"));
  if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QStringLiteral("--text"))
    (new QLabel(QStringLiteral("Bare window"), &Window))->move(8, 8);
  new kvbench::TWindowProbe(&Window, 500);
  Window.show();
  return Application.exec();
}
