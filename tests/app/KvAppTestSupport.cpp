#include "KvAppTestSupport.h"

#include "KvStyles.h"

#include <QAbstractButton>
#include <QFile>
#include <QTextStream>

#include <cstdlib>

namespace kv::test {

TModalScript::TModalScript(QList<TStep> Steps) : FSteps(std::move(Steps)) {
  connect(&FTimer, &QTimer::timeout, this, &TModalScript::Tick);
  FTimer.start(10);
}

void TModalScript::Tick() {
  QWidget* Window = QApplication::activeModalWidget();
  // A window whose step is still running (it may have opened another one on top) is not new.
  FBusy.removeAll(nullptr);
  if (!Window || !Window->isVisible() || FBusy.contains(Window))
    return;
  FBusy.append(Window);
  TSeenWindow Seen;
  Seen.ClassName = QString::fromLatin1(Window->metaObject()->className());
  Seen.Title = Window->windowTitle();
  Seen.Frame = Window->frameGeometry();
  for (QAbstractButton* Button : Window->findChildren<QAbstractButton*>())
    Seen.ButtonIcons = Seen.ButtonIcons || (Button->isVisible() && !Button->icon().isNull());
  if (auto* Box = qobject_cast<QMessageBox*>(Window)) {
    Seen.Text = Box->text();
    Seen.Icon = Box->icon();
    Seen.Details = Box->detailedText();
    for (QAbstractButton* Button : Box->buttons())
      Seen.Buttons.append(Button->text());
  }
  FSeen.append(Seen);
  TStep Step = FNext < FSteps.size() ? FSteps[FNext++] : TStep();
  // Answer from a fresh call: a step that opens another modal window waits in that window's loop,
  // where this timer must be free to fire again (a timer never fires inside its own handler).
  QTimer::singleShot(0, this, [this, Guard = QPointer<QWidget>(Window), Step] {
    if (Guard && Step)
      Step(Guard);
    // A step that failed half-way leaves its window open: close it so that the test goes on.
    if (Guard && Guard->isVisible())
      Guard->close();
    FBusy.removeAll(Guard);
  });
}

TModalScript::TStep PressBoxButton(QMessageBox::ButtonRole Role) {
  return [Role](QWidget* Window) {
    auto* Box = qobject_cast<QMessageBox*>(Window);
    QVERIFY2(Box, "a message box was expected");
    for (QAbstractButton* Button : Box->buttons())
      if (Box->buttonRole(Button) == Role) {
        Button->click();
        return;
      }
    Box->close();
    QFAIL("the message box lacks the expected button");
  };
}

TFakeBrowser::TFakeBrowser() {
  const QString Script = FDir.filePath(QStringLiteral("xdg-open"));
  QFile File(Script);
  if (File.open(QIODevice::WriteOnly)) {
    QTextStream(&File) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << FDir.filePath(QStringLiteral("opened"))
                       << "'\n";
    File.close();
    File.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  FOldPath = qgetenv("PATH");
  qputenv("PATH", FDir.path().toLocal8Bit() + ':' + FOldPath);
}

TFakeBrowser::~TFakeBrowser() {
  qputenv("PATH", FOldPath);
}

QStringList TFakeBrowser::Opened() const {
  QFile File(FDir.filePath(QStringLiteral("opened")));
  if (!File.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(File.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

namespace {
// The offscreen platform hands pointer events to the first exposed window under the pointer, which
// may be the blocked main window below a dialog: move the widget's window clear of the others.
void MoveClearOfOtherWindows(QWidget* Window) {
  int Right = 0;
  for (QWidget* Other : QApplication::topLevelWidgets())
    if (Other != Window && Other->isVisible())
      Right = std::max(Right, Other->frameGeometry().right() + 1);
  if (Window->x() < Right)
    Window->move(Right + 10, Window->y());
}
} // namespace

void HoverOver(QWidget* Widget) {
  MoveClearOfOtherWindows(Widget->window());
  QVERIFY(QTest::qWaitForWindowExposed(Widget->window()));
  QTest::mouseMove(Widget, Widget->rect().center());
  QTest::mouseMove(Widget, Widget->rect().center() + QPoint(1, 0));
}

std::pair<int, int> PaintedRows(const QImage& Image, int X, int Top, int Bottom, QColor Background) {
  int First = -1, Last = -2;
  for (int Y = std::max(Top, 0); Y <= std::min(Bottom, Image.height() - 1); ++Y)
    if (Image.pixelColor(X, Y) != Background) {
      if (First < 0)
        First = Y;
      Last = Y;
    }
  return {First, Last};
}

int CountPixels(const QImage& Image, const std::function<bool(QColor)>& Match) {
  int Count = 0;
  for (int Y = 0; Y < Image.height(); ++Y)
    for (int X = 0; X < Image.width(); ++X)
      Count += Match(Image.pixelColor(X, Y)) ? 1 : 0;
  return Count;
}

int CountPixels(const QImage& Image, QColor Colour) {
  const QRgb Wanted = Colour.rgb();
  return CountPixels(Image.convertToFormat(QImage::Format_RGB32),
                     [Wanted](QColor C) { return C.rgb() == Wanted; });
}

void CheckBoxLook(const TSeenWindow& Box) {
  QVERIFY2(!Box.ButtonIcons, qPrintable(Box.Title));
  // 96 pixels: a title bar's icon and close button, and a little space around the title.
  const int TitleWidth = QFontMetrics(QApplication::font()).horizontalAdvance(Box.Title);
  QVERIFY2(Box.Frame.width() >= TitleWidth + 96,
           qPrintable(QStringLiteral("%1 is %2 wide").arg(Box.Title).arg(Box.Frame.width())));
}

void CheckLinkLook(QWidget* Link) {
  const QColor Blue(0, 0, 255);
  const QColor Resting = Link->palette().color(QPalette::WindowText);
  QVERIFY(Resting != Blue);
  QCOMPARE(CountPixels(Link->grab().toImage(), Blue), 0);
  HoverOver(Link);
  QVERIFY(Link->font().underline());
  QCOMPARE(Link->palette().color(QPalette::WindowText), Blue);
  // What it paints with, whatever colour role its parent's background gives its text: at least the
  // underline's pixels are pure blue.
  QVERIFY(CountPixels(Link->grab().toImage(), Blue) >= Link->fontMetrics().horizontalAdvance(u'x') * 4);
  QCOMPARE(Link->cursor().shape(), Qt::PointingHandCursor);
  LeaveWidget(Link);
  QVERIFY(!Link->font().underline());
  QCOMPARE(Link->palette().color(QPalette::WindowText), Resting);
  QCOMPARE(Link->cursor().shape(), Qt::ArrowCursor);
  QCOMPARE(CountPixels(Link->grab().toImage(), Blue), 0);
}

void LeaveWidget(QWidget* Widget) {
  // A point of the same window outside the widget.
  QWidget* Window = Widget->window();
  const QRect Inside(Widget->mapTo(Window, QPoint(0, 0)), Widget->size());
  QPoint Outside(2, Window->height() - 2);
  if (Inside.contains(Outside))
    Outside = QPoint(Window->width() - 2, 2);
  QTest::mouseMove(Window, Outside);
}

int RunTests(int& Argc, char** Argv, const std::function<int()>& Run) {
  QTemporaryDir RuntimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && RuntimeDir.isValid()) {
    QFile::setPermissions(RuntimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", RuntimeDir.path().toLocal8Bit());
  }
  // The program sends what waits in the user's outbox when its window opens: the tests get an empty
  // one of their own.
  QTemporaryDir StateDir;
  if (StateDir.isValid())
    qputenv("XDG_STATE_HOME", StateDir.path().toLocal8Bit());
  TKvApplication Application(Argc, Argv);
  Application.setAttribute(Qt::AA_Use96Dpi, true);
  TStyleManager::TrySetStyle(QStringLiteral("Tablet Light"), false);
  return Run();
}

} // namespace kv::test
