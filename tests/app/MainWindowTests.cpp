// The main window: layout, keyboard, sending, the outcome display, the link label and failures.
#include "KvAppTestSupport.h"

#include "KV_SysUtils.h"
#include "KvConfig.h"
#include "KvTestServer.h"
#include "fMain.h"
#include "frmOptionalPrams.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProgressBar>
#include <QTabBar>

using namespace kv;
using namespace kv::test;

namespace {
// The display tests compare these two texts character by character, so the run of blanks before
// each colon counts. Together they are what the status page shows when the component stops a send
// before any request: code 0, and a dash for the description.
const QString StatusZero = QStringLiteral("Status         : 0");
const QString DescriptionDash = QStringLiteral("Description  : -");
// Nothing listens on port 1 of the loopback address, so every exchange with it fails.
constexpr char16_t DeadOrigin[] = u"https://127.0.0.1:1";
} // namespace

// Drives the main window through its real controls. Qt Test calls init and cleanup around each
// test, so each starts with newly made windows and no outcome on display, while FStore lasts for
// the whole run. Tests about exchanges aim the window's component at a scripted loopback server
// through PointAt, or at DeadOrigin for a certain failure. Clicks that end in a modal box do not
// return until it is closed, so a TModalScript has to exist before such a click.
class MainWindowTests : public QObject {
  Q_OBJECT
  QTemporaryDir FStore;
  // Owns the windows; W below merely points into it and is valid from init until FWindows is
  // reset.
  std::unique_ptr<TForm2> FWindows;
  TForm2* W = nullptr;

  // Sets the text without key events or a change of focus. enterRightAfterStartUpSends depends on
  // that: Btn_Send must still have the focus after the call.
  void Type(const QString& Message) { W->Memo_Message->setPlainText(Message); }
  // Both settings are needed: the origin sends the requests to the loopback server, and the CA
  // file lets the client accept that server's certificate. Callers start the server first. The
  // settings belong to the current window's component and are gone with it, so each test repeats
  // the call.
  void PointAt(const TTestTlsServer& Server) {
    W->KavoLineNotify1.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
    W->KavoLineNotify1.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
  }

private slots:
  // The store folder is set before the windows are made, so that they start from this run's empty
  // folder and not from a token store of the user. When a check here fails, Qt Test does not run
  // the test function itself.
  void init() {
    QVERIFY(FStore.isValid());
    TForm2::SetTokenStoreFolder(FStore.path().toStdString());
    FWindows = CreateProgramWindows();
    W = FWindows.get();
    W->show();
    QApplication::setActiveWindow(W);
    // Focus and shortcuts work only in an active window: QApplication::focusWidget() is null
    // without one, and the keyboard tests pass its result straight to keyClick.
    QVERIFY(QTest::qWaitForWindowActive(W));
  }
  void cleanup() {
    FWindows.reset();
    TForm2::SetTokenStoreFolder({});
  }

  void startUpCreatesTheWindowsInOrder() {
    QCOMPARE(Form2.data(), W);
    QVERIFY(frmOptionalParams);
    QCOMPARE(frmOptionalParams->parentWidget(), W);
    QVERIFY(!frmOptionalParams->isVisible());
    // Its controls come with its first showing (the options tests show them).
    QVERIFY(!frmOptionalParams->BtnOk);
    QVERIFY(frmOptionalParams->findChildren<QWidget*>().isEmpty());
    QVERIFY(W->windowTitle().startsWith(QStringLiteral("LINE Nofity Component.    (")));
    QCOMPARE(W->size(), QSize(850, 544));
    QCOMPARE(W->font().pixelSize(), 16);
    // The search is recursive, so it also reaches the inner widgets Qt makes for itself, such as
    // the viewports of the memos. A font set on some controls alone would fail here.
    for (QWidget* Control : W->findChildren<QWidget*>())
      QVERIFY2(Control->font().pixelSize() == 16 && Control->font().family() == W->font().family(),
               qPrintable(Control->objectName()));
    auto* Credit = W->StatusBar1->findChild<QLabel*>(QStringLiteral("StatusBar1Panel"));
    QVERIFY(Credit);
    QCOMPARE(Credit->geometry(), W->StatusBar1->rect());         // one panel across the bar
    QVERIFY(Credit->height() >= Credit->fontMetrics().height()); // the text is not cut
    QCOMPARE(W->KavoLineNotify1.stickerId(), 0);
    QCOMPARE(W->KavoLineNotify1.stickerPackageId(), 0);
    QVERIFY(W->KavoLineNotify1.Access_Token().empty()); // no token store yet
  }

  // One row per control, with positions relative to the parent. The full-width rows stack exactly
  // to the client height: PageControl1 covers 311 + 214 = 525, where StatusBar1 starts, and 525 +
  // 19 = 544.
  void controlsStandWhereTheyBelong_data() {
    QTest::addColumn<QString>("Name");
    QTest::addColumn<QString>("Caption");
    QTest::addColumn<QRect>("Bounds"); // an empty size means "sized to its content"
    QTest::newRow("Btn_Send") << "Btn_Send"
                              << "&SEND>>" << QRect(667, 266, 175, 35);
    QTest::newRow("Button2") << "Button2"
                             << "&Authorization config..." << QRect(667, 8, 175, 35);
    QTest::newRow("Button3") << "Button3"
                             << "Request (&Optional)" << QRect(667, 55, 175, 35);
    QTest::newRow("Button1") << "Button1"
                             << "Validate Access Token" << QRect(8, 270, 193, 35);
    QTest::newRow("Memo_Message") << "Memo_Message"
                                  << "" << QRect(8, 123, 834, 137);
    QTest::newRow("PageControl1") << "PageControl1"
                                  << "" << QRect(0, 311, 850, 214);
    QTest::newRow("StatusBar1") << "StatusBar1"
                                << "" << QRect(0, 525, 850, 19);
    QTest::newRow("Label1") << "Label1"
                            << "Message (max 1000):" << QRect(8, 101, 0, 0);
    QTest::newRow("Image1") << "Image1"
                            << "" << QRect(8, 8, 48, 48);
    QTest::newRow("Label2") << "Label2"
                            << QStringLiteral("Limitations are identical to Business Connect API\nref. ") +
                                   QStr(ApiReferenceURL)
                            << QRect(62, 20, 0, 38);
  }
  // The position is checked for each row, but a height or width of 0 leaves that dimension
  // unchecked: Label2 with (0, 38) must be 38 high and may have any width. Captions are compared
  // for buttons and labels only, with the ampersand of a shortcut included, and an empty caption
  // skips the comparison for a label.
  void controlsStandWhereTheyBelong() {
    QFETCH(QString, Name);
    QFETCH(QString, Caption);
    QFETCH(QRect, Bounds);
    auto* Control = W->findChild<QWidget*>(Name);
    QVERIFY(Control);
    QCOMPARE(Control->pos(), Bounds.topLeft());
    if (Bounds.height() > 0)
      QCOMPARE(Control->height(), Bounds.height());
    if (Bounds.width() > 0)
      QCOMPARE(Control->width(), Bounds.width());
    if (auto* Button = qobject_cast<QAbstractButton*>(Control))
      QCOMPARE(Button->text(), Caption);
    if (auto* Label = qobject_cast<QLabel*>(Control); Label && !Caption.isEmpty())
      QCOMPARE(Label->text(), Caption);
  }

  // The placeholder texts are compared as they are spelled in the window. Other tests rely on
  // "StautsCode" as the sign that no outcome has been displayed yet, so a change of it has to be
  // made there too.
  void outcomeDisplayStartsWithItsPlaceholders() {
    QCOMPARE(W->PageControl1->currentWidget(), W->TabSheet1);
    QCOMPARE(W->PageControl1->count(), 3);
    QCOMPARE(W->PageControl1->tabText(0), QStringLiteral("Response header"));
    QCOMPARE(W->PageControl1->tabText(1), QStringLiteral("Response content"));
    QCOMPARE(W->PageControl1->tabText(2), QStringLiteral("Request status"));
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("StautsCode"));
    QCOMPARE(W->Lbl_StatusText->text(), QStringLiteral("StautsText"));
    QCOMPARE(W->Lbl_StatusCode->parentWidget(), W->TabSheet3);
    QCOMPARE(W->Lbl_StatusCode->pos(), QPoint(26, 24));
    QCOMPARE(W->Lbl_StatusText->pos(), QPoint(26, 59));
    QVERIFY(W->Memo1->toPlainText().isEmpty());
    QVERIFY(W->Memo2->toPlainText().isEmpty());
  }

  // The focus starts on Btn_Send, so seven Tab presses go once round the window and end where they
  // began. The round also shows that Tab leaves the two memos instead of being typed into them.
  void tabOrderFollowsTheWindowsOrder() {
    QCOMPARE(QApplication::focusWidget(), W->Btn_Send);
    const QList<QWidget*> Expected = {W->Memo_Message, W->Button2, W->PageControl1, W->Memo1,
                                      W->Button3,      W->Button1, W->Btn_Send};
    for (QWidget* Next : Expected) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QWidget* Focus = QApplication::focusWidget();
      // The tab control takes the focus on its tab bar.
      if (qobject_cast<QTabBar*>(Focus))
        Focus = Focus->parentWidget();
      QCOMPARE(Focus, Next);
    }
  }

  // No token is stored, so the send ends at the component's own check and needs no server. The
  // outcome is there as soon as keyClick returns, hence plain comparisons without waiting.
  void enterRightAfterStartUpSends() {
    Type(QStringLiteral("hello"));
    QCOMPARE(QApplication::focusWidget(), W->Btn_Send);
    QTest::keyClick(W->Btn_Send, Qt::Key_Return);
    QCOMPARE(W->Lbl_StatusCode->text(), StatusZero);
    QCOMPARE(W->Memo1->toPlainText(), QStringLiteral("Access Token can not be Empty!"));
  }

  void enterInTheMessageBoxStartsANewLine() {
    W->Memo_Message->setFocus();
    QTest::keyClicks(W->Memo_Message, QStringLiteral("a"));
    QTest::keyClick(W->Memo_Message, Qt::Key_Return);
    QTest::keyClicks(W->Memo_Message, QStringLiteral("b"));
    QCOMPARE(W->Memo_Message->toPlainText(), QStringLiteral("a\nb"));
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("StautsCode")); // nothing was sent
  }

  void altSSends() {
    Type(QStringLiteral("hello"));
    // A button's shortcut makes an animated click in Qt, which is completed by a timer. The result
    // therefore comes from the event loop a little later, and an immediate comparison would be too
    // early.
    QTest::keyClick(W, Qt::Key_S, Qt::AltModifier);
    QTRY_COMPARE(W->Lbl_StatusCode->text(), StatusZero);
  }

  void altAAndAltOOpenTheDialogs_data() {
    QTest::addColumn<int>("Key");
    QTest::addColumn<QString>("Title");
    QTest::newRow("Alt+A") << int(Qt::Key_A) << "Authorization";
    QTest::newRow("Alt+O") << int(Qt::Key_O) << "Request parameters Optional";
  }
  // The script is ready before the key is pressed, because the dialog runs its own modal loop. Its
  // one step finds BtnCancel by name, which works for both dialogs although their classes differ.
  // Exactly one window may have been seen, so a shortcut that opened a dialog twice would fail.
  void altAAndAltOOpenTheDialogs() {
    QFETCH(int, Key);
    QFETCH(QString, Title);
    TModalScript Script(
        {[](QWidget* Dialog) { Dialog->findChild<QPushButton*>(QStringLiteral("BtnCancel"))->click(); }});
    QTest::keyClick(W, Qt::Key(Key), Qt::AltModifier);
    QTRY_VERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 1);
    QCOMPARE(Script.Seen().first().Title, Title);
  }

  // What the component reports before sending is displayed like any outcome.
  void problemsFoundBeforeSendingAreShown_data() {
    QTest::addColumn<QString>("Token");
    QTest::addColumn<QString>("Message");
    QTest::addColumn<QString>("Header");
    QTest::newRow("no token") << ""
                              << "hello"
                              << "Access Token can not be Empty!";
    QTest::newRow("empty message") << "token"
                                   << ""
                                   << "Text can not be Empty!";
    QTest::newRow("blank message") << "token"
                                   << " \n\t "
                                   << "Text can not be Empty!";
    QTest::newRow("neither") << ""
                             << ""
                             << "Access Token can not be Empty!\nText can not be Empty!";
  }
  void problemsFoundBeforeSendingAreShown() {
    QFETCH(QString, Token);
    QFETCH(QString, Message);
    QFETCH(QString, Header);
    W->KavoLineNotify1.SetAccess_Token(U16(Token));
    // Puts text into the content memo first, so that the later check for an empty memo shows that
    // the outcome replaced it. Without this the memo would be empty anyway.
    W->Memo2->setPlainText(QStringLiteral("typed by the user"));
    Type(Message);
    W->Btn_Send->click();
    QCOMPARE(W->Lbl_StatusCode->text(), StatusZero);
    QCOMPARE(W->Lbl_StatusText->text(), DescriptionDash);
    QCOMPARE(W->Memo1->toPlainText(), Header);
    QCOMPARE(W->Memo2->toPlainText(), QString());
    QCOMPARE(W->PageControl1->currentWidget(), W->TabSheet1); // the page does not change
  }

  // Each line break becomes CR LF and nothing is trimmed: "  a\n\n b \n" keeps its leading blanks,
  // its empty line and the break at its end.
  void theMessageReachesTheComponentAsOneItem_data() {
    QTest::addColumn<QString>("Typed");
    QTest::addColumn<QString>("Item");
    QTest::newRow("two lines") << "a\nb"
                               << "a\r\nb";
    QTest::newRow("blank lines and blanks kept") << "  a\n\n b \n"
                                                 << "  a\r\n\r\n b \r\n";
    QTest::newRow("one line") << "hello"
                              << "hello";
  }
  void theMessageReachesTheComponentAsOneItem() {
    QFETCH(QString, Typed);
    QFETCH(QString, Item);
    Type(Typed);
    // The click has no token and sends nothing, yet the component's text is already filled by
    // then. That is why this test needs no server.
    W->Btn_Send->click();
    TStringList& Text = W->KavoLineNotify1.Text();
    QCOMPARE(Text.Count(), 1);
    QCOMPARE(QStr(Text[0]), Item);
    // Reading the list as a whole adds a line end after the item, so "a\r\nb" reads as
    // "a\r\nb\r\n". The same extra line end shows up in the request body that
    // sendShowsTheRepliesOutcome expects.
    QCOMPARE(QStr(Text.Text()), Item + QStringLiteral("\r\n"));
  }

  void enlargingTheWindowGrowsTheMessageBox() {
    // The differences come from the 850 by 544 start size. The message box takes up both, the
    // right-hand buttons move by the width, and Btn_Send moves by the height as well. Its last row
    // is then 422 + 35 - 1 = 456, above the tab control at 700 - 19 - 214 = 467.
    W->resize(1100, 700); // 250 wider, 156 taller
    QCOMPARE(W->Memo_Message->geometry(), QRect(8, 123, 834 + 250, 137 + 156));
    QCOMPARE(W->Btn_Send->geometry(), QRect(667 + 250, 266 + 156, 175, 35));
    QCOMPARE(W->Button2->geometry(), QRect(667 + 250, 8, 175, 35));
    QCOMPARE(W->Button3->geometry(), QRect(667 + 250, 55, 175, 35));
    QCOMPARE(W->Button1->geometry(), QRect(8, 270, 193, 35));
    QCOMPARE(W->PageControl1->geometry(), QRect(0, 700 - 19 - 214, 1100, 214));
    QCOMPARE(W->StatusBar1->geometry(), QRect(0, 700 - 19, 1100, 19));
    // The tab control lies right between the message box and the status bar.
    QVERIFY(W->Btn_Send->geometry().bottom() < W->PageControl1->y());
    // Button1 lies above the grown message box.
    QVERIFY(W->Memo_Message->geometry().intersects(W->Button1->geometry()));
    // The message box now reaches down to 123 + 293 = 416 and covers the area of Button1, which
    // stays at 270. Overlapping rectangles do not tell which control is in front, so childAt asks
    // for the one that would get the mouse.
    QWidget* AtButton = W->childAt(W->Button1->geometry().center());
    QVERIFY(AtButton == W->Button1 || W->Button1->isAncestorOf(AtButton));
  }

  // Smaller than its design the tab control would cover the message box and the buttons the link.
  void designSizeIsTheMinimum() {
    QCOMPARE(W->minimumSize(), MainClientSize);
    // Qt bounds a resize by the minimum size, so the request for 600 by 400 has to come out as
    // MainClientSize in both directions.
    W->resize(600, 400);
    QCOMPARE(W->size(), MainClientSize);
  }

  // The tab bar shows plainly that it has the keyboard focus: a frame in the highlight colour.
  void tabBarShowsTheKeyboardFocus() {
    QTabBar* Bar = W->PageControl1->tabBar();
    const QColor Mark = Bar->palette().color(QPalette::Highlight);
    W->Button1->setFocus();
    // Counts the highlight colour before the bar gets the focus, as the tab's normal drawing may
    // contain it too. Only the increase is judged, and giving Button1 the focus first makes sure
    // this picture is without the frame.
    const int Without = CountPixels(Bar->grab().toImage(), Mark);
    Bar->setFocus(Qt::TabFocusReason);
    QVERIFY(Bar->hasFocus());
    // The frame has two long edges, each two pixels thick, with 12 pixels of the width left out of
    // the demand. A tab 112 pixels wide must gain at least 2 * 2 * 100 = 400 pixels.
    const QRect Tab = Bar->tabRect(Bar->currentIndex());
    // At least the frame's long edges, two pixels thick.
    QVERIFY(CountPixels(Bar->grab().toImage(), Mark) - Without >= 2 * 2 * (Tab.width() - 12));
  }

  void linkLabelLooksAndOpensTheReference() {
    TFakeBrowser Browser;
    CheckLinkLook(W->Label2);
    // A failed check inside the helper returns from the helper alone, so the test has to ask and
    // stop by itself.
    if (QTest::currentTestFailed())
      return;
    QTest::mouseClick(W->Label2, Qt::LeftButton);
    // The click starts the fake browser as a separate process, which records its arguments some
    // time later, hence the repeated comparison. Browser has to live until then, since it keeps
    // both the record and the changed PATH.
    QTRY_COMPARE(Browser.Opened(), QStringList{QStr(ApiReferenceURL)});
  }

  // A failed exchange shows the error box; the window keeps showing the previous outcome.
  void failedSendShowsTheErrorBoxAndKeepsTheOutcome() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before trying the exchange on a machine without a network");
    Type(QStringLiteral("hello"));
    W->Btn_Send->click(); // no token yet: an outcome to keep
    W->KavoLineNotify1.SetAccess_Token(u"token");
    W->KavoLineNotify1.SetApiOrigin(DeadOrigin);
    // Created before the click because the error box blocks inside it. By the time click() returns
    // the box has been answered, so Script.Done() can be checked without waiting.
    TModalScript Script({PressBoxButton()});
    W->Btn_Send->click();
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 1);
    QCOMPARE(Script.Seen().first().Text, QStringLiteral("Can not send message to Line server."));
    QCOMPARE(Script.Seen().first().Title, QStringLiteral("Mainwindowtests"));
    QCOMPARE(Script.Seen().first().Icon, QMessageBox::Critical);
    // Uses contains and not a comparison of the whole list, because this box has a button for its
    // details beside OK. The validation box further down has OK alone and is compared exactly.
    QVERIFY(Script.Seen().first().Buttons.contains(QStringLiteral("OK")));
    CheckBoxLook(Script.Seen().first());
    // What went wrong is under "Show Details...".
    QVERIFY2(Script.Seen().first().Details.startsWith(
                 QStringLiteral("Could not connect to the server (connection refused): ")),
             qPrintable(Script.Seen().first().Details));
    QCOMPARE(W->Lbl_StatusCode->text(), StatusZero);
    QCOMPARE(W->Lbl_StatusText->text(), DescriptionDash);
    QCOMPARE(W->Memo1->toPlainText(), QStringLiteral("Access Token can not be Empty!"));
    QVERIFY(W->isVisible() && W->isEnabled());
  }

  // Unlike the send tests, the validation tests run without a network connection too, so there is
  // no skip here. No outcome was shown before the failure, which is why the placeholder must still
  // stand at the end.
  void failedValidationShowsTheErrorBox() {
    W->KavoLineNotify1.SetAccess_Token(u"token");
    W->KavoLineNotify1.SetApiOrigin(DeadOrigin);
    TModalScript Script({PressBoxButton()});
    W->Button1->click();
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 1);
    QCOMPARE(Script.Seen().first().Text, QStringLiteral("Cann not get status from LINE API Services."));
    QCOMPARE(Script.Seen().first().Icon, QMessageBox::Critical);
    QVERIFY2(Script.Seen().first().Details.contains(QStringLiteral("127.0.0.1 port 1")),
             qPrintable(Script.Seen().first().Details));
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("StautsCode"));
  }

  // ---- exchanges with the loopback server ----

  void sendShowsTheRepliesOutcome() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    PointAt(Server);
    Server.PushReply(HttpReply(200, "OK",
                               {"Content-Type: application/json;charset=UTF-8", "X-RateLimit-Limit: 1000"},
                               R"({"status":200,"message":"ok"})"));
    W->KavoLineNotify1.SetAccess_Token(u"tok-42");
    Type(QStringLiteral("a\nb"));
    W->Btn_Send->click();
    QVERIFY(Server.WaitForRequests(1));
    const TRecordedRequest R = Server.Requests().back();
    QCOMPARE(QByteArray::fromStdString(R.Header("Authorization")), QByteArray("Bearer tok-42"));
    // The two typed lines travel as one form field: "a\nb" becomes a, CR LF, b, and the list's
    // closing CR LF follows. Each CR LF is encoded as %0D%0A.
    QCOMPARE(QByteArray::fromStdString(R.Body), QByteArray("message=a%0D%0Ab%0D%0A"));
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("Status         : 200"));
    QCOMPARE(W->Lbl_StatusText->text(), QStringLiteral("Description  : OK"));
    // The memo shows a header as Name=Value, not in the "Name: Value" form it had in the reply.
    // Looking lines up with contains leaves their order and any further headers open.
    const QStringList Header = W->Memo1->toPlainText().split(u'\n');
    QVERIFY(Header.contains(QStringLiteral("Content-Type=application/json;charset=UTF-8")));
    QVERIFY(Header.contains(QStringLiteral("X-RateLimit-Limit=1000")));
    QCOMPARE(W->Memo2->toPlainText(), QStringLiteral(R"({"status":200,"message":"ok"})"));
  }

  // A validation updates the display first, then shows its box; the outcome stays after the box.
  void validationUpdatesTheDisplayThenShowsItsBox() {
    TTestTlsServer Server;
    Server.Start();
    PointAt(Server);
    Server.PushReply(HttpReply(401, "Invalid access token", {"Content-Type: application/json"},
                               R"({"status":401,"message":"Invalid access token"})"));
    W->KavoLineNotify1.SetAccess_Token(u"bad");
    // Filled while the box is open. After click() returns the display would look the same
    // whichever came first, so only values read inside the script's step can show that the update
    // preceded the box.
    QString CodeWhileShown, BodyWhileShown;
    TModalScript Script({[&](QWidget* Box) {
      CodeWhileShown = W->Lbl_StatusCode->text();
      BodyWhileShown = W->Memo2->toPlainText();
      // PressBoxButton() makes a step and the second pair of parentheses runs it on this box. The
      // step has to close the box, or the click on Button1 would not return.
      PressBoxButton()(Box);
    }});
    W->Button1->click();
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 1);
    const TSeenWindow& Box = Script.Seen().first();
    QCOMPARE(Box.Text, QStringLiteral("401: Invalid access token"));
    QCOMPARE(Box.Title, QStringLiteral("Mainwindowtests"));
    QCOMPARE(Box.Icon, QMessageBox::NoIcon);
    QCOMPARE(Box.Buttons, QStringList{QStringLiteral("OK")});
    CheckBoxLook(Box);
    QCOMPARE(CodeWhileShown, QStringLiteral("Status         : 401"));
    QCOMPARE(BodyWhileShown, QStringLiteral(R"({"status":401,"message":"Invalid access token"})"));
    QCOMPARE(W->Lbl_StatusText->text(), QStringLiteral("Description  : Invalid access token"));
    QCOMPARE(W->Memo1->toPlainText().split(u'\n').first(), QStringLiteral("Content-Type=application/json"));
    QCOMPARE(QByteArray::fromStdString(Server.Requests().back().RequestLine),
             QByteArray("GET /api/status HTTP/1.1"));
  }

  // A reply with status 500 or above is a failed exchange: error box, previous outcome kept.
  void serverErrorKeepsThePreviousOutcome() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    PointAt(Server);
    // The replies are used in the order they are pushed: the first click gets the 200 and leaves
    // an outcome to keep, the second gets the 503.
    Server.PushReply(HttpReply(200, "OK", {}, "first"));
    Server.PushReply(HttpReply(503, "Service Unavailable", {}, "busy"));
    W->KavoLineNotify1.SetAccess_Token(u"tok");
    Type(QStringLiteral("hello"));
    W->Btn_Send->click();
    QCOMPARE(W->Memo2->toPlainText(), QStringLiteral("first"));
    TModalScript Script({PressBoxButton()});
    W->Btn_Send->click();
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().first().Text, QStringLiteral("Can not send message to Line server."));
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("Status         : 200"));
    QCOMPARE(W->Memo2->toPlainText(), QStringLiteral("first"));
  }

  // ---- a long exchange ----

  // The window stays alive while a reply trickles in: timers fire, the commands that would start
  // another exchange are disabled, Cancel (the status bar's button or Esc) ends it without an error
  // box, and afterwards everything works as before.
  void cancelEndsASlowExchangeQuietly_data() {
    QTest::addColumn<bool>("Validate");
    QTest::addColumn<bool>("ByKey");
    QTest::newRow("send, Cancel button") << false << false;
    QTest::newRow("send, Esc") << false << true;
    QTest::newRow("validate, Cancel button") << true << false;
  }
  void cancelEndsASlowExchangeQuietly() {
    QFETCH(bool, Validate);
    QFETCH(bool, ByKey);
    if (!Validate && !IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    PointAt(Server);
    // The body is 1000 bytes long, so the pause begins when 500 of them are still to come. The
    // client is then in the middle of a reply it cannot finish, and the pause of 30 s is far above
    // the 10 s this test allows.
    TScriptedReply Slow{HttpReply(200, "OK", {}, std::string(1000, 'x'))};
    Slow.PauseAt = Slow.Raw.size() - 500; // half the body, then nothing for 30 s
    Slow.PauseMs = 30000;
    Server.PushReply(Slow);
    W->KavoLineNotify1.SetAccess_Token(u"tok");
    Type(QStringLiteral("hello"));
    const QList<QWidget*> Starters = {W->Btn_Send, W->Button1, W->Button2, W->Button3};
    int Ticks = 0;
    bool EnabledDuring = false, CancelShown = false;
    QTimer Timer;
    // These ticks arrive while the click below is still running, which is possible only if the
    // exchange keeps handling events. The lambda just notes what it sees and the checks follow
    // after the click, since a failed QVERIFY in here would leave the lambda but not the test.
    connect(&Timer, &QTimer::timeout, this, [&] {
      ++Ticks;
      // Once a starter has been seen enabled the flag stays set, so a single lapse in any tick is
      // enough to fail.
      for (QWidget* Starter : Starters)
        EnabledDuring = EnabledDuring || Starter->isEnabled();
      // About 300 ms after the start, and for one tick only, so that Cancel is given once. The
      // button's visibility is read before that, because it is hidden again when the exchange
      // ends.
      if (Ticks == 3) {
        CancelShown = W->Btn_Cancel->isVisible();
        if (ByKey)
          QTest::keyClick(W, Qt::Key_Escape);
        else
          W->Btn_Cancel->click();
      }
    });
    auto Boxes = std::make_unique<TModalScript>(); // any box that shows up is recorded (and closed)
    Timer.start(100);
    QElapsedTimer Clock;
    Clock.start();
    (Validate ? W->Button1 : W->Btn_Send)->click();
    const qint64 Took = Clock.elapsed();
    Timer.stop();
    QVERIFY2(Ticks >= 3, "the timer did not fire during the exchange");
    QVERIFY2(Took < 10000, qPrintable(QStringLiteral("the exchange took %1 ms").arg(Took)));
    QVERIFY(!EnabledDuring);
    QVERIFY(CancelShown);
    // Gives an error box that is merely posted or delayed the time to appear before the count of
    // seen windows is taken.
    QTest::qWait(200);
    QCOMPARE(Boxes->Seen().size(), 0);
    // The empty script closes any window unanswered. It has to go before Answer is made, or it
    // could take the box that Answer is meant to press.
    Boxes.reset();
    for (QWidget* Starter : Starters)
      QVERIFY(Starter->isEnabled());
    QVERIFY(!W->Btn_Cancel->isVisible());
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("StautsCode")); // no outcome came
    // The next exchange goes through.
    Server.PushReply(HttpReply(401, "Invalid access token", {}, "next"));
    TModalScript Answer({PressBoxButton()});
    W->Button1->click();
    QVERIFY(Answer.Done());
    QCOMPARE(W->Memo2->toPlainText(), QStringLiteral("next"));
  }

  // A large upload shows its bytes sent of the total in the status bar's progress bar.
  void largeUploadShowsItsProgress() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    // The server need not hold on to the 30 MiB that this test uploads, as nothing here looks at
    // the request's body.
    Server.SetKeepBodies(false);
    Server.Start();
    PointAt(Server);
    TScriptedReply Reply{HttpReply(200, "OK", {}, "stored")};
    Reply.StallBeforeBodyMs = 600; // the server reads the body only after a while, as a slow link would
    Server.PushReply(Reply);
    QTemporaryDir Folder;
    const QString Picture = Folder.filePath(QStringLiteral("big.png"));
    {
      // The block closes the file, and so writes out what is still buffered, before the component
      // opens it.
      QFile File(Picture);
      QVERIFY(File.open(QIODevice::WriteOnly));
      const QByteArray Block(1024 * 1024, 'p');
      for (int I = 0; I < 30; ++I)
        QCOMPARE(File.write(Block), Block.size());
    }
    W->KavoLineNotify1.SetAccess_Token(u"tok");
    W->KavoLineNotify1.SetimageFile(U16(Picture));
    Type(QStringLiteral("picture"));
    QList<int> Shown;
    // Values set while the bar is hidden are left out, so preparing or resetting it outside the
    // upload does not disturb the order checked below.
    connect(W->ProgressBar1, &QProgressBar::valueChanged, this, [&](int Value) {
      if (W->ProgressBar1->isVisible())
        Shown.append(Value);
    });
    W->Btn_Send->click();
    QCOMPARE(W->Memo2->toPlainText(), QStringLiteral("stored"));
    QVERIFY(!W->ProgressBar1->isVisible());
    // The picture alone is 30 * 1024 * 1024 = 31457280 bytes. The maximum may be larger, because
    // the request carries the message and its framing as well.
    QVERIFY(W->ProgressBar1->maximum() >= 30 * 1024 * 1024);
    QVERIFY2(Shown.size() >= 3, qPrintable(QString::number(Shown.size())));
    int Between = 0;
    // The values may repeat but must not fall. Between counts those strictly inside the range: 0,
    // 10 MiB, 20 MiB and the maximum give 2, while a jump from 0 straight to the maximum gives 0
    // and fails.
    for (qsizetype I = 0; I < Shown.size(); ++I) {
      QVERIFY(I == 0 || Shown[I] >= Shown[I - 1]);
      Between += Shown[I] > 0 && Shown[I] < W->ProgressBar1->maximum();
    }
    QVERIFY2(Between >= 2, qPrintable(QString::number(Between)));
    // Safe to read the last value here, since the size check above has ended the test when the
    // list was too short. The bar has to have reached its full range while it was still visible.
    QCOMPARE(Shown.last(), W->ProgressBar1->maximum());
  }

  void closingTheWindowClosesAndForgetsTheDialog() {
    // A second watching pointer, taken before the close. Closing clears the global
    // frmOptionalParams while the dialog object lives on, so the global could no longer tell when
    // the object is really destroyed.
    QPointer<TfrmOptionalParams> Dialog = frmOptionalParams.data();
    QVERIFY(Dialog);
    W->close();
    QVERIFY(!W->isVisible());
    QVERIFY(!frmOptionalParams);
    QVERIFY(Dialog && !Dialog->isVisible()); // still owned, gone with the window
    // Destroys the windows early to show that the dialog goes with its owner. W must not be used
    // after this; the reset in cleanup then finds nothing left to do.
    FWindows.reset();
    QVERIFY(!Dialog);
  }
};

// The test object is made and destroyed inside RunTests' callback, so its windows live within the
// application object's lifetime. The .moc include after it is needed because a class with Q_OBJECT
// is defined in a source file.
KV_APP_TEST_MAIN(MainWindowTests)
#include "MainWindowTests.moc"
