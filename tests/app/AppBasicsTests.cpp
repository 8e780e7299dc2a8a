// The application object, its exception box, the named style, the icons and the windows' font.
#include "KvAppTestSupport.h"

#include "KvClasses.h"
#include "KvControls.h"
#include "KvIcons.h"
#include "KvStyles.h"

#include <QFontInfo>
#include <QStyle>

#include <stdexcept>

using namespace kv;
using namespace kv::test;

namespace {
// An object whose event handler throws, as a handler of the program's windows may.
class TThrowingObject : public QObject {
public:
  std::function<void()> Throw;
  bool event(QEvent* Event) override {
    if (Event->type() == QEvent::User)
      Throw();
    return QObject::event(Event);
  }
};

int CountPixels(const QImage& Image, const std::function<bool(QColor)>& Match) {
  int Count = 0;
  for (int Y = 0; Y < Image.height(); ++Y)
    for (int X = 0; X < Image.width(); ++X)
      Count += Match(Image.pixelColor(X, Y)) ? 1 : 0;
  return Count;
}
bool IsWhite(QColor C) {
  return C.alpha() == 255 && C.red() > 240 && C.green() > 240 && C.blue() > 240;
}
bool IsGreen(QColor C) {
  return C.alpha() == 255 && C == QColor::fromRgba(IconGreen);
}
} // namespace

class AppBasicsTests : public QObject {
  Q_OBJECT
private slots:
  void applicationTitle_data() {
    QTest::addColumn<QString>("FileName");
    QTest::addColumn<QString>("Title");
    QTest::newRow("program") << "KvLineNotify"
                             << "Kvlinenotify";
    QTest::newRow("full path") << "/opt/kv/bin/KvLineNotify"
                               << "Kvlinenotify";
    QTest::newRow("cut at the first dot") << "KvLineNotify.release.exe"
                                          << "Kvlinenotify";
    QTest::newRow("one letter") << "K"
                                << "K";
    QTest::newRow("first letter kept as it is") << "kVLINE"
                                                << "kvline";
    QTest::newRow("beyond ASCII") << QStringLiteral("ÄÖÜber") << QStringLiteral("Äöüber");
  }
  void applicationTitle() {
    QFETCH(QString, FileName);
    QFETCH(QString, Title);
    QCOMPARE(ApplicationTitleFor(FileName), Title);
  }
  void runningProgramsTitleComesFromItsExecutable() {
    QCOMPARE(ApplicationTitle(), QStringLiteral("Appbasicstests"));
  }

  void exceptionBoxText_data() {
    QTest::addColumn<QString>("Message");
    QTest::addColumn<QString>("Shown");
    QTest::newRow("letter gets a full stop") << "Unable to write to /x/Kv1.cfg"
                                             << "Unable to write to /x/Kv1.cfg.";
    QTest::newRow("full stop kept") << "Can not send message to Line server."
                                    << "Can not send message to Line server.";
    QTest::newRow("exclamation mark is below the full stop") << "Oops!"
                                                             << "Oops!";
    QTest::newRow("hyphen is below the full stop") << "a-"
                                                   << "a-";
    QTest::newRow("slash is above the full stop") << "/tmp/"
                                                  << "/tmp/.";
    QTest::newRow("digit") << "code 7"
                           << "code 7.";
    QTest::newRow("empty stays empty") << ""
                                       << "";
  }
  void exceptionBoxText() {
    QFETCH(QString, Message);
    QFETCH(QString, Shown);
    QCOMPARE(ExceptionBoxText(Message), Shown);
  }

  // An exception that leaves an event handler is shown in the error box and the program goes on.
  void exceptionFromAHandlerShowsTheErrorBox_data() {
    QTest::addColumn<int>("Kind");
    QTest::addColumn<QString>("Shown");
    QTest::addColumn<QString>("Details");
    QTest::newRow("library exception") << 0 << "Unable to write to /nowhere/Kv1.cfg." << QString();
    QTest::newRow("standard exception") << 1 << QStringLiteral("Bad value!") << QString();
    // The fixed text in the box, the causes under "Show Details...".
    QTest::newRow("with causes") << 2 << "Can not send message to Line server."
                                 << QStringLiteral("Exchange failed\nThe host name could not be resolved");
  }
  void exceptionFromAHandlerShowsTheErrorBox() {
    QFETCH(int, Kind);
    QFETCH(QString, Shown);
    QFETCH(QString, Details);
    TThrowingObject Object;
    Object.Throw = [Kind] {
      if (Kind == 0)
        throw Exception(u"Unable to write to /nowhere/Kv1.cfg");
      if (Kind == 2) {
        try {
          try {
            throw std::runtime_error("The host name could not be resolved");
          } catch (...) {
            std::throw_with_nested(Exception(u"Exchange failed"));
          }
        } catch (...) {
          std::throw_with_nested(Exception(u"Can not send message to Line server."));
        }
      }
      throw std::runtime_error("Bad value!");
    };
    TModalScript Script({PressBoxButton()});
    QEvent Event(QEvent::User);
    QCoreApplication::sendEvent(&Object, &Event);
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 1);
    const TSeenWindow& Box = Script.Seen().first();
    QCOMPARE(Box.Text, Shown);
    QCOMPARE(Box.Title, QStringLiteral("Appbasicstests"));
    QCOMPARE(Box.Icon, QMessageBox::Critical);
    QCOMPARE(Box.Details, Details);
    QVERIFY(Box.Buttons.contains(QStringLiteral("OK")));
    QCOMPARE(Box.Buttons.size(), Details.isEmpty() ? 1 : 2); // and "Show Details..." with details
    // The loop still runs: a later event is handled normally.
    Object.Throw = [] {};
    QCoreApplication::sendEvent(&Object, &Event);
    QCOMPARE(Script.Seen().size(), 1);
  }

  void tabletLightIsALightFusionLook() {
    QVERIFY(TStyleManager::IsValidStyle(QStringLiteral("Tablet Light")));
    QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Tablet Light")));
    QCOMPARE(TStyleManager::ActiveStyleName(), QStringLiteral("Tablet Light"));
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0xf0, 0xf0, 0xf0));
    QCOMPARE(QApplication::palette().color(QPalette::Base), QColor(Qt::white));
    QVERIFY(QApplication::palette().color(QPalette::Button).lightness() > 200);
    const QString Sheet = qApp->styleSheet();
    QVERIFY(Sheet.contains(QStringLiteral("QPushButton")));
    // With a style sheet the application's style is a wrapper; without it the base style shows.
    qApp->setStyleSheet(QString());
    QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
    qApp->setStyleSheet(Sheet);
  }

  void missingStyleShowsTheErrorBoxAndKeepsTheLook() {
    QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Tablet Light")));
    const QString SheetBefore = qApp->styleSheet();
    TModalScript Script({PressBoxButton(QMessageBox::RejectRole)});
    QVERIFY(!TStyleManager::TrySetStyle(QStringLiteral("Tablet Dark")));
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 1);
    QCOMPARE(Script.Seen().first().Text, QStringLiteral("Style 'Tablet Dark' not found"));
    QCOMPARE(Script.Seen().first().Buttons, QStringList{QStringLiteral("Close")});
    QCOMPARE(Script.Seen().first().Icon, QMessageBox::Critical);
    QCOMPARE(qApp->styleSheet(), SheetBefore);
    QCOMPARE(TStyleManager::ActiveStyleName(), QStringLiteral("Tablet Light"));
    // Asked quietly, nothing is shown.
    TModalScript Quiet;
    QVERIFY(!TStyleManager::TrySetStyle(QStringLiteral("Tablet Dark"), false));
    QVERIFY(Quiet.Seen().isEmpty());
  }

  void bellPictureIsAWhiteOutlineOnAGreenDisc() {
    const QImage Bell = BellPicture(48).toImage();
    QCOMPARE(Bell.size(), QSize(48, 48));
    QCOMPARE(Bell.pixelColor(0, 0).alpha(), 0); // outside the disc
    QVERIFY(IsGreen(Bell.pixelColor(24, 4)));   // disc above the bell
    QVERIFY(IsGreen(Bell.pixelColor(24, 24)));  // inside the outline: not filled
    const int White = CountPixels(Bell, IsWhite);
    QVERIFY2(White > 60 && White < 600, qPrintable(QString::number(White)));
  }

  void applicationIconHasFourSizes() {
    const QIcon Icon = qApp->windowIcon();
    QList<QSize> Sizes = Icon.availableSizes();
    for (int Size : {16, 24, 32, 48}) {
      QVERIFY2(Sizes.contains(QSize(Size, Size)), qPrintable(QString::number(Size)));
      const QImage Image = Icon.pixmap(Size, Size).toImage();
      QCOMPARE(Image.size(), QSize(Size, Size));
      QCOMPARE(Image.pixelColor(0, 0).alpha(), 0);
      QVERIFY(IsWhite(Image.pixelColor(Size / 2, Size / 2))); // the bubble sits in the middle
      QVERIFY(CountPixels(Image, IsGreen) > Size);
    }
  }

  void windowFontIsTahomaOrACloseFace() {
    const QFont Font = WindowFont();
    QCOMPARE(Font.pixelSize(), 16);
    const QString Family = QFontInfo(Font).family();
    QVERIFY2(Family == QStringLiteral("Tahoma") || Family.startsWith(QStringLiteral("DejaVu Sans")),
             qPrintable(Family));
  }
};

KV_APP_TEST_MAIN(AppBasicsTests)
#include "AppBasicsTests.moc"
