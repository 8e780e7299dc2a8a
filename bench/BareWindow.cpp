// The yardstick for benchmark 4: a bare Qt Widgets window of the main window's size, with the same
// visual style and nothing else.
#include "KvStyles.h"
#include "WindowProbe.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  kv::TStyleManager::TrySetStyle(QStringLiteral("Tablet Light"));
  QWidget Window;
  Window.resize(850, 544);
  Window.setWindowTitle(QStringLiteral("Bare window"));
  new kvbench::TWindowProbe(&Window, 500);
  Window.show();
  return Application.exec();
}
