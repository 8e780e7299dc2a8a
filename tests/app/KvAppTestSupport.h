// Helpers shared by the window tests: answering modal windows, a fake browser, the test's main.
#pragma once

#include "KvApplication.h"

#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace kv::test {

/// What a modal window looked like when it was answered.
struct TSeenWindow {
  QString ClassName;
  QString Title;
  QString Text;                                 // message boxes only
  QMessageBox::Icon Icon = QMessageBox::NoIcon; // message boxes only
  QStringList Buttons;                          // message boxes: the buttons' captions
  QRect Frame;                                  // the frame's place and size as shown
  bool ButtonIcons = false;                     // some button of it shows an icon
  QString Details;                              // message boxes: the detailed text
};

/// The rows of Image's column X, from Top to Bottom, that differ from the colour at Background:
/// the first and last of them, or an empty range when none does.
std::pair<int, int> PaintedRows(const QImage& Image, int X, int Top, int Bottom, QColor Background);
/// Pixels of Image that Match accepts, or that have exactly the colour Colour.
int CountPixels(const QImage& Image, const std::function<bool(QColor)>& Match);
int CountPixels(const QImage& Image, QColor Colour);

/// A message box's look: at least as wide as its title plus room for the title bar's icon and
/// buttons, and no icon on its buttons. Records failures.
void CheckBoxLook(const TSeenWindow& Box);

/// Answers modal windows as they appear, one step per window, in order (as a user would). A step
/// gets the window and must close it. Windows beyond the script are closed unanswered and recorded,
/// so a test that fails never hangs in a modal loop.
class TModalScript : public QObject {
  Q_OBJECT
public:
  using TStep = std::function<void(QWidget*)>;
  explicit TModalScript(QList<TStep> Steps = {});

  /// Every window seen, scripted or not.
  const QList<TSeenWindow>& Seen() const { return FSeen; }
  /// True when all steps have run.
  bool Done() const { return FNext >= FSteps.size(); }

private:
  void Tick();

  QList<TStep> FSteps;
  qsizetype FNext = 0;
  QList<TSeenWindow> FSeen;
  QList<QPointer<QWidget>> FBusy;
  QTimer FTimer;
};

/// Step that presses the message box's button with the given role (OK by default).
TModalScript::TStep PressBoxButton(QMessageBox::ButtonRole Role = QMessageBox::AcceptRole);

/// A fake `xdg-open` first on PATH for the object's life: it records each call's arguments, one line
/// per call.
class TFakeBrowser {
public:
  TFakeBrowser();
  ~TFakeBrowser();
  QStringList Opened() const;

private:
  QTemporaryDir FDir;
  QByteArray FOldPath;
};

/// Moves the pointer onto Widget (the window sees it arrive) and off it again.
void HoverOver(QWidget* Widget);
void LeaveWidget(QWidget* Widget);

/// The link-label look: hovering underlines it in pure blue with a hand pointer, leaving restores
/// its resting colour, no underline and the arrow. Records failures; callers check
/// QTest::currentTestFailed() afterwards.
void CheckLinkLook(QWidget* Link);

/// Runs the tests inside the program's own application object and look, so that the default
/// exception box and the named style are the real ones.
int RunTests(int& Argc, char** Argv, const std::function<int()>& Run);

} // namespace kv::test

#define KV_APP_TEST_MAIN(TestClass)                                                                          \
  int main(int argc, char** argv) {                                                                          \
    return kv::test::RunTests(argc, argv, [&] {                                                              \
      TestClass Test;                                                                                        \
      return QTest::qExec(&Test, argc, argv);                                                                \
    });                                                                                                      \
  }
