// KvLineNotify: the desktop program that hosts the notification component.
#include "KvApplication.h"
#include "KvStyles.h"
#include "fMain.h"

int main(int argc, char* argv[]) {
  // The application object; its notify() is the default handler for exceptions that leave a handler.
  kv::TKvApplication Application(argc, argv);
  // The main window, shown first, is the program's task-bar entry; nothing else is needed for that.
  kv::TStyleManager::TrySetStyle(QStringLiteral("Tablet Light"));
  // Form2 with its component, then the hidden optional-parameters dialog.
  std::unique_ptr<kv::TForm2> MainWindow = kv::CreateProgramWindows();
  // Showing the window loads the stored token; closing it ends the loop.
  MainWindow->show();
  return Application.exec();
}
