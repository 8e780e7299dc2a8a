// The application object, its exception box, the named style, the icons and the windows' font.
#include "KvAppTestSupport.h"

#include "KvClasses.h"
#include "KvConfig.h"
#include "KvControls.h"
#include "KvIcons.h"
#include "KvStyles.h"

#include <QFontInfo>
#include <QPainter>
#include <QProcess>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleFactory>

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

bool IsWhite(QColor C) {
  return C.alpha() == 255 && C.red() > 240 && C.green() > 240 && C.blue() > 240;
}
bool IsGreen(QColor C) {
  return C.alpha() == 255 && C == QColor::fromRgba(IconGreen);
}

// Draws an SVG document of the icon's form (a circle, then a path of M, L, C and Z commands) at
// Size x Size pixels with QPainter: enough to see that the document holds the window icon's drawing.
QImage DrawIconSvg(const QString& Svg, int Size) {
  QImage Image(Size, Size, QImage::Format_ARGB32_Premultiplied);
  Image.fill(Qt::transparent);
  QPainter Painter(&Image);
  Painter.setRenderHint(QPainter::Antialiasing);
  Painter.scale(Size / 48.0, Size / 48.0);
  Painter.setPen(Qt::NoPen);
  const auto Attr = [&Svg](const QString& Element, const QString& Name) {
    const QRegularExpression Re(u'<' + Element + QStringLiteral("\\b[^>]*\\b") + Name +
                                QStringLiteral("=\"([^\"]*)\""));
    return Re.match(Svg).captured(1);
  };
  const double R = Attr(QStringLiteral("circle"), QStringLiteral("r")).toDouble();
  Painter.setBrush(QColor(Attr(QStringLiteral("circle"), QStringLiteral("fill"))));
  Painter.drawEllipse(QPointF(Attr(QStringLiteral("circle"), QStringLiteral("cx")).toDouble(),
                              Attr(QStringLiteral("circle"), QStringLiteral("cy")).toDouble()),
                      R, R);
  QPainterPath Path;
  Path.setFillRule(Attr(QStringLiteral("path"), QStringLiteral("fill-rule")) == QStringLiteral("evenodd")
                       ? Qt::OddEvenFill
                       : Qt::WindingFill);
  const QRegularExpression Command(QStringLiteral("([MLCZ])([^MLCZ]*)"));
  for (const auto& M : Command.globalMatch(Attr(QStringLiteral("path"), QStringLiteral("d")))) {
    QList<double> N;
    for (const QString& Part :
         M.captured(2).split(QRegularExpression(QStringLiteral("[ ,]+")), Qt::SkipEmptyParts))
      N.append(Part.toDouble());
    const QChar C = M.captured(1).at(0);
    if (C == u'M' && N.size() == 2)
      Path.moveTo(N[0], N[1]);
    else if (C == u'L' && N.size() == 2)
      Path.lineTo(N[0], N[1]);
    else if (C == u'C' && N.size() == 6)
      Path.cubicTo(N[0], N[1], N[2], N[3], N[4], N[5]);
    else if (C == u'Z')
      Path.closeSubpath();
  }
  Painter.setBrush(QColor(Attr(QStringLiteral("path"), QStringLiteral("fill"))));
  Painter.drawPath(Path);
  return Image;
}

struct TProgramRun {
  QProcess::ExitStatus Status;
  int ExitCode;
  QString Output; // standard output, then standard error
};

// Runs the built program with a clean environment: no display, no platform chosen.
TProgramRun RunProgram(const QStringList& Arguments) {
  QProcess P;
  QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
  for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    Env.remove(QString::fromLatin1(Name));
  P.setProcessEnvironment(Env);
  P.start(QStringLiteral(KV_PROGRAM), Arguments);
  P.waitForFinished(20000);
  return {P.exitStatus(), P.exitCode(),
          QString::fromLocal8Bit(P.readAllStandardOutput() + P.readAllStandardError())};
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
    QTest::newRow("text narrower than the title") << 2 << QStringLiteral("x.") << QString();
    // The fixed text in the box, the causes under "Show Details...".
    QTest::newRow("with causes") << 3 << "Can not send message to Line server."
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
      if (Kind == 2)
        throw Exception(u"x");
      if (Kind == 3) {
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
    CheckBoxLook(Box);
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

  // Some platforms' themes put stock icons on dialog buttons (the offscreen one never does): under a
  // base style that asks for them, the program's style sheet still keeps box buttons bare.
  void boxButtonsStayBareWhereTheThemeWantsIcons() {
    struct TIconsWanted : QProxyStyle {
      using QProxyStyle::QProxyStyle;
      int styleHint(StyleHint Hint, const QStyleOption* Option, const QWidget* Widget,
                    QStyleHintReturn* Return) const override {
        return Hint == SH_DialogButtonBox_ButtonsHaveIcons
                   ? 1
                   : QProxyStyle::styleHint(Hint, Option, Widget, Return);
      }
    };
    QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Tablet Light")));
    const QString Sheet = qApp->styleSheet();
    QApplication::setStyle(new TIconsWanted(QStyleFactory::create(QStringLiteral("Fusion"))));
    auto OkIcon = [] {
      QMessageBox Box(QMessageBox::Critical, QStringLiteral("t"), QStringLiteral("x"), QMessageBox::Ok);
      return Box.button(QMessageBox::Ok)->icon();
    };
    qApp->setStyleSheet(QString());
    QVERIFY(!OkIcon().isNull()); // the theme's icon is there to be kept off
    qApp->setStyleSheet(Sheet);
    QVERIFY(OkIcon().isNull());
    QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Tablet Light")));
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
    CheckBoxLook(Script.Seen().first());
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

  // The icon theme's scalable icon is the window icon's drawing: drawn at 48 pixels, it matches the
  // 48-pixel picture except for antialiasing along the edges.
  void scalableIconIsTheWindowIconsDrawing() {
    const QString Svg = QString::fromUtf8(SpeechBubbleSvg());
    QVERIFY(Svg.contains(QStringLiteral("viewBox=\"0 0 48 48\"")));
    const QImage FromSvg = DrawIconSvg(Svg, 48);
    const QImage Picture =
        SpeechBubblePicture(48).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int Different = 0;
    for (int Y = 0; Y < 48; ++Y)
      for (int X = 0; X < 48; ++X) {
        const QColor A = FromSvg.pixelColor(X, Y), B = Picture.pixelColor(X, Y);
        if (std::abs(A.red() - B.red()) + std::abs(A.green() - B.green()) + std::abs(A.blue() - B.blue()) +
                std::abs(A.alpha() - B.alpha()) >
            24)
          ++Different;
      }
    QVERIFY2(Different < 20, qPrintable(QString::number(Different)));
    QVERIFY(CountPixels(FromSvg, IsWhite) > 300); // the bubble is there, not only the disc
  }

  // The program's version is the project's, and its windows belong to its .desktop file.
  void applicationIsDescribed() {
    QCOMPARE(QCoreApplication::applicationVersion(), QString::fromLatin1(ProgramVersion));
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.kvlinenotify.KvLineNotify"));
  }

  // --help and --version answer without a display; anything else that is not the toolkit's is refused
  // (once the toolkit has started: it takes its own options first).
  void commandLineWorksWithoutADisplay_data() {
    QTest::addColumn<QStringList>("Arguments");
    QTest::addColumn<int>("ExitCode");
    QTest::addColumn<QString>("Output");
    QTest::newRow("--version")
        << QStringList{"--version"} << 0
        << QStringLiteral("KvLineNotify %1\n").arg(QString::fromLatin1(ProgramVersion));
    QTest::newRow("-v") << QStringList{"-v"} << 0
                        << QStringLiteral("KvLineNotify %1\n").arg(QString::fromLatin1(ProgramVersion));
    QTest::newRow("--help") << QStringList{"--help"} << 0 << QStringLiteral("--version");
    QTest::newRow("unknown option") << QStringList{"-platform", "offscreen", "--bogus"} << 1
                                    << QStringLiteral("Unknown option 'bogus'");
    QTest::newRow("an argument") << QStringList{"-platform", "offscreen", "file.txt"} << 1
                                 << QStringLiteral("Unexpected argument 'file.txt'");
  }
  void commandLineWorksWithoutADisplay() {
    QFETCH(QStringList, Arguments);
    QFETCH(int, ExitCode);
    QFETCH(QString, Output);
    const TProgramRun R = RunProgram(Arguments);
    QCOMPARE(R.Status, QProcess::NormalExit);
    QCOMPARE(R.ExitCode, ExitCode);
    if (ExitCode == 0 && Output.endsWith(u'\n'))
      QCOMPARE(R.Output, Output);
    else
      QVERIFY2(R.Output.contains(Output), qPrintable(R.Output));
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
