// The desktop program's start-up, exactly as its main() does it, with a probe on the main window
// (benchmark 4).
#include "KvApplication.h"
#include "KvStyles.h"
#include "WindowProbe.h"
#include "fMain.h"

int main(int argc, char* argv[]) {
  kv::TKvApplication Application(argc, argv);
  kv::TStyleManager::TrySetStyle(QStringLiteral("Tablet Light"));
  std::unique_ptr<kv::TForm2> MainWindow = kv::CreateProgramWindows();
  new kvbench::TWindowProbe(MainWindow.get(), 500);
  MainWindow->show();
  return Application.exec();
}
