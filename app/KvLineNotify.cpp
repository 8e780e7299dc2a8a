// KvLineNotify: the desktop program that hosts the notification component.
#include "KvApplication.h"
#include "KvStyles.h"
#include "fMain.h"

#include <QCommandLineParser>

#include <cstdio>

namespace {

void AddOptions(QCommandLineParser& Parser) {
  Parser.setApplicationDescription(
      QStringLiteral("Sends notifications to LINE Notify (or a compatible relay) from a window."));
  Parser.addHelpOption();
  Parser.addVersionOption();
}

// --help and --version are answered before the window system is reached, so that they work without a
// display. Anything else is left for the application object, which takes the toolkit's own options
// (-platform, -style...) first.
void AnswerHelpOrVersion(int& Argc, char** Argv) {
  QCoreApplication Core(Argc, Argv);
  kv::DescribeApplication();
  QCommandLineParser Parser;
  AddOptions(Parser);
  // The parser knows only the help and version options, so any name it recognised is one of them;
  // process() then prints the answer and ends the program.
  Parser.parse(QCoreApplication::arguments());
  if (!Parser.optionNames().isEmpty())
    Parser.process(Core);
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc > 1)
    AnswerHelpOrVersion(argc, argv);
  // The application object; its notify() is the default handler for exceptions that leave a handler.
  kv::TKvApplication Application(argc, argv);
  // The program takes no arguments of its own: anything left after the toolkit's options is refused.
  QCommandLineParser Parser;
  AddOptions(Parser);
  Parser.process(Application);
  if (!Parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "%s: Unexpected argument '%s'.\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(Parser.positionalArguments().first()));
    return 1;
  }
  // The main window, shown first, is the program's task-bar entry; nothing else is needed for that.
  kv::TStyleManager::TrySetStyle(QStringLiteral("Tablet Light"));
  // Form2 with its component, then the hidden optional-parameters dialog.
  std::unique_ptr<kv::TForm2> MainWindow = kv::CreateProgramWindows();
  // Showing the window loads the stored token; closing it ends the loop.
  MainWindow->show();
  return Application.exec();
}
