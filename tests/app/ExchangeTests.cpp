// The window's exchanges on their worker thread and the Messaging API choice: what goes on the wire,
// a window that answers during a stall, cancel and close during an exchange, the status bar's lines.
#include "KvAppTestSupport.h"

#include "KV_SysUtils.h"
#include "KvDelivery.h"
#include "KvIniFile.h"
#include "KvMessageBox.h"
#include "KvServiceStore.h"
#include "KvTestServer.h"
#include "KvWindowFixture.h"
#include "fMain.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>

#include <nlohmann/json.hpp>

using namespace kv;
using namespace kv::test;

namespace {
// The fields are, in order, the service, the Notify relay's address, the channel token and the
// recipient. The tests repeat the token and the recipient as literals, in the expected
// Authorization header, the JSON's "to" and the status line, so a change here has to be made there
// too.
const TKvServiceSettings PushSettings{TKvService::Messaging, u"", u"channel-tok-9", u"U0123456789abcdef"};
} // namespace

// Each test drives a real window against a scripted TLS server. A click that starts an exchange
// returns only when the exchange is over, while the window's timers go on firing inside it. So
// replies are queued and timers armed before the click, and the results can be read right after
// it. The same holds for a click that opens a modal dialog: its script has to exist beforehand.
class ExchangeTests : public QObject, protected TWindowFixture {
  Q_OBJECT
  QList<QString> FBoxes; // what each message box said, answered by the hook

  // The settings have to be in the store before Start(), because the window takes its service from
  // there as it opens.
  void StartWith(const TKvServiceSettings& Settings) {
    WriteServiceSettings(StorePath(), Settings);
    Start();
  }
  // Both components get the server's origin and its CA file, so a test may use either service. It
  // needs a window, so it comes after Start(), and it has to be repeated for a new window whose
  // own sends should reach the server.
  void PointAt(const TTestTlsServer& Server) {
    W->ConfigureComponents([&](TKavoLineNotify& Notify, TKavoLineMessaging& Messaging) {
      Notify.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
      Notify.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
      Messaging.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
      Messaging.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
    });
  }
  void Type(const QString& Message) { Child<QPlainTextEdit>(W, "Memo_Message")->setPlainText(Message); }
  void Click(const char* Name) { Child<QPushButton>(W, Name)->click(); }
  // Reads a memo or a label by object name. findChild() gives null when no QPlainTextEdit has that
  // name, and the name is then looked up as a label.
  QString Text(const char* Name) const {
    if (auto* Memo = W->findChild<QPlainTextEdit*>(QString::fromLatin1(Name)))
      return Memo->toPlainText();
    return Child<QLabel>(W, Name)->text();
  }
  QString StatusLine() const { return Text("StatusBar1Panel"); }

private slots:
  // Qt Test runs this before each test function and before each data row, so every row starts with
  // its own store and an empty list of boxes.
  void init() {
    QVERIFY(MakeStore());
    FBoxes.clear();
    // The hook answers OK in the user's place, so a message box can not hold up a test. Comparing
    // the whole of FBoxes afterwards checks the number of boxes as well as their text.
    SetMessageBoxHook([this](QMessageBox& Box) {
      FBoxes.append(Box.text());
      return int(QMessageBox::Ok);
    });
  }
  // Qt Test calls this also after a failed check or a skip, both of which leave the test function
  // early.
  void cleanup() { TearDownWindows(); }

  // The push goes out as the Messaging API's JSON: recipient, then text, image and sticker.
  void pushSendsTheMessagesAsJson() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    StartWith(PushSettings);
    QVERIFY(W->windowTitle().endsWith(QStringLiteral(" - Messaging API push")));
    // Title and status line are checked before PointAt(), so they can come only from the stored
    // settings.
    QCOMPARE(StatusLine(), QStringLiteral("Sends through the Messaging API: a push to U0123456789abcdef"));
    PointAt(Server);
    W->ConfigureComponents([](TKavoLineNotify&, TKavoLineMessaging& Messaging) {
      Messaging.SetimageThumbnail(u"https://img.example/s.jpg");
      Messaging.SetimageFullsize(u"https://img.example/f.jpg");
      Messaging.SetstickerPackageId(446);
      Messaging.SetstickerId(1988);
    });
    // The reply is queued first: the click below does not return until the exchange has ended, so
    // there would be no later chance to supply it.
    Server.PushReply(HttpReply(200, "OK", {"Content-Type: application/json"}, R"({"sentMessages":[]})"));
    Type(QStringLiteral("first\nsecond \u00e9"));
    Click("Btn_Send");
    // This also guards back() on the next line, which must not be called on an empty list: a
    // failed QVERIFY leaves the function.
    QVERIFY(Server.WaitForRequests(1));
    const TRecordedRequest R = Server.Requests().back();
    // The std::string values are turned into QByteArray so that QCOMPARE can print both sides when
    // they differ.
    QCOMPARE(QByteArray::fromStdString(R.RequestLine), QByteArray("POST /v2/bot/message/push HTTP/1.1"));
    QCOMPARE(QByteArray::fromStdString(R.Header("Authorization")), QByteArray("Bearer channel-tok-9"));
    QVERIFY(R.Header("Content-Type").starts_with("application/json"));
    QVERIFY(!R.Header("X-Line-Retry-Key").empty());
    const nlohmann::json Body = nlohmann::json::parse(R.Body);
    QCOMPARE(Body["to"], "U0123456789abcdef");
    // A braced list of pairs that start with a string becomes a JSON object, the outer list an
    // array. The comparison therefore depends on the order of the three messages but not on the
    // order of the keys. The sticker numbers set as 446 and 1988 are expected as strings, and the
    // line break in the text stays a single LF.
    const nlohmann::json Expected = {{{"type", "text"}, {"text", "first\nsecond \u00e9"}},
                                     {{"type", "image"},
                                      {"originalContentUrl", "https://img.example/f.jpg"},
                                      {"previewImageUrl", "https://img.example/s.jpg"}},
                                     {{"type", "sticker"}, {"packageId", "446"}, {"stickerId", "1988"}}};
    QVERIFY2(Body["messages"] == Expected, Body.dump().c_str());
    QCOMPARE(Text("Lbl_StatusCode"), QStringLiteral("Status         : 200"));
    QCOMPARE(Text("Memo2"), QStringLiteral(R"({"sentMessages":[]})"));
    QCOMPARE(StatusLine(), QStringLiteral("Sent: 200 OK"));
    QVERIFY(FBoxes.isEmpty());
  }

  // An image file cannot be pushed: the outcome says why, and nothing goes out.
  void pushRefusesAnImageFile() {
    TTestTlsServer Server;
    Server.Start();
    StartWith(PushSettings);
    PointAt(Server);
    W->ConfigureComponents(
        [](TKavoLineNotify&, TKavoLineMessaging& Messaging) { Messaging.SetimageFile(u"/tmp/picture.png"); });
    Type(QStringLiteral("hello"));
    Click("Btn_Send");
    // Status 0 stands for an outcome without an HTTP reply: the refusal comes before anything is
    // sent, so no reply is queued for this test either.
    QCOMPARE(Text("Lbl_StatusCode"), QStringLiteral("Status         : 0"));
    QVERIFY2(Text("Memo1").contains(QStringLiteral("https address only")), qPrintable(Text("Memo1")));
    QVERIFY(StatusLine().startsWith(QStringLiteral("Not sent: An image file can not be pushed")));
    // Nothing signals that a request will not come, so a wrongly sent one gets 100 ms to arrive
    // before the count is taken.
    QTest::qWait(100);
    QCOMPARE(Server.Requests().size(), size_t(0));
  }

  // "Validate Access Token" asks for the bot's information and shows the outcome in its box.
  void validationAsksForTheBotsInformation() {
    TTestTlsServer Server;
    Server.Start();
    StartWith(PushSettings);
    PointAt(Server);
    Server.PushReply(HttpReply(200, "OK", {}, R"({"userId":"Ubot","displayName":"Backup bot"})"));
    Click("Button1");
    QVERIFY(Server.WaitForRequests(1));
    QCOMPARE(QByteArray::fromStdString(Server.Requests().back().RequestLine),
             QByteArray("GET /v2/bot/info HTTP/1.1"));
    QCOMPARE(QByteArray::fromStdString(Server.Requests().back().Header("Authorization")),
             QByteArray("Bearer channel-tok-9"));
    // The box appears even on success here, unlike after a successful send, and exactly one is
    // expected.
    QCOMPARE(FBoxes, QList<QString>{QStringLiteral("200: OK")});
    QCOMPARE(Text("Memo2"), QStringLiteral(R"({"userId":"Ubot","displayName":"Backup bot"})"));
    QCOMPARE(StatusLine(), QStringLiteral("Token check: 200 OK"));
  }

  // While the server holds the request for 10 s the window's timers keep their pace; the status bar
  // shows a busy indicator and the seconds waited; the reply then arrives as usual.
  void windowAnswersDuringAStall() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    Start();
    PointAt(Server);
    TScriptedReply Stalled{HttpReply(200, "OK", {}, "late")};
    Stalled.StallMs = 10000;
    Server.PushReply(Stalled);
    W->ConfigureComponents(
        [](TKavoLineNotify& Notify, TKavoLineMessaging&) { Notify.SetAccess_Token(u"tok"); });
    Type(QStringLiteral("hello"));
    QElapsedTimer Clock;
    // Last is -1 until the first tick, which has no earlier tick to measure from. Ticks at 50, 100
    // and 400 ms give gaps of 50 and 300, so LongestGap becomes 300 and the check against 250
    // fails.
    qint64 Last = -1, LongestGap = 0;
    int Ticks = 0;
    QString Waiting;
    bool BusyShown = false;
    QTimer Timer;
    // Qt's default coarse timer may shift its ticks by some percent to save wake-ups, which would
    // blur the gaps measured here.
    Timer.setTimerType(Qt::PreciseTimer);
    // This runs inside Click("Btn_Send"). If the exchange blocked the window's thread, the ticks
    // would stop, the count would stay low and one long gap would be recorded.
    connect(&Timer, &QTimer::timeout, this, [&] {
      const qint64 Now = Clock.elapsed();
      if (Last >= 0)
        LongestGap = std::max(LongestGap, Now - Last);
      Last = Now;
      ++Ticks;
      // The indicator and its text are sampled during the stall, since both are gone once the
      // reply is in. The empty check keeps the first sample taken after 7 s.
      if (Now > 7000 && Waiting.isEmpty()) {
        Waiting = Text("StatusBar1Waiting");
        BusyShown = Child<QProgressBar>(W, "BusyIndicator")->isVisible();
      }
    });
    // The clock starts before the timer and the click, so Took covers the whole exchange and every
    // tick has a valid time.
    Clock.start();
    Timer.start(50);
    Click("Btn_Send");
    const qint64 Took = Clock.elapsed();
    Timer.stop();
    QVERIFY2(Took >= 10000, qPrintable(QString::number(Took)));
    // 10000 ms at 50 ms a tick make about 200 ticks; 180 leaves room for a tenth of them to be
    // lost on a busy machine.
    QVERIFY2(Ticks >= 180, qPrintable(QString::number(Ticks)));
    // 250 ms is five timer intervals, enough for scheduling noise but far below the stall.
    QVERIFY2(LongestGap <= 250, qPrintable(QStringLiteral("a gap of %1 ms between ticks").arg(LongestGap)));
    QVERIFY(BusyShown);
    // The sample is taken just after 7 s. The range 6 to 9 allows for a counter that has not yet
    // moved on and for a late sample.
    QVERIFY2(QRegularExpression(QStringLiteral("^Waiting for the server\\.\\.\\. [6-9] s$"))
                 .match(Waiting)
                 .hasMatch(),
             qPrintable(Waiting));
    QCOMPARE(Text("Memo2"), QStringLiteral("late"));
    QVERIFY(!Child<QProgressBar>(W, "BusyIndicator")->isVisible());
    QCOMPARE(StatusLine(), QStringLiteral("Sent: 200 OK"));
  }

  // Cancel during a push: no box, the status bar says the server may have it (the whole request had
  // gone out), and the next send of the same notification carries the same retry key, so the service
  // takes it at most once.
  void cancelDuringAPush_data() {
    QTest::addColumn<bool>("ByKey");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Esc") << true;
  }
  void cancelDuringAPush() {
    QFETCH(bool, ByKey);
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    StartWith(PushSettings);
    PointAt(Server);
    // The stall is far longer than the 5 s limit below, so a click that returns in time can only
    // have been ended by the cancel, not by the reply.
    TScriptedReply Stalled{HttpReply(200, "OK", {}, "{}")};
    Stalled.StallMs = 30000;
    Server.PushReply(Stalled);
    Type(QStringLiteral("hello"));
    auto* Cancel = Child<QPushButton>(W, "Btn_Cancel");
    bool CancelFocusable = false;
    // Armed before the click, because the click blocks until the exchange ends. The 600 ms let the
    // whole request go out first; a cancel before that would not fit the expected "may have
    // received it".
    QTimer::singleShot(600, this, [&] {
      // Read while the exchange runs, since the button is hidden again afterwards. It has to be
      // visible and reachable with Tab, so that the keyboard alone can cancel.
      CancelFocusable = Cancel->isVisible() && (Cancel->focusPolicy() & Qt::TabFocus);
      if (ByKey)
        QTest::keyClick(W, Qt::Key_Escape);
      else
        Cancel->click();
    });
    QElapsedTimer Clock;
    Clock.start();
    Click("Btn_Send");
    QVERIFY2(Clock.elapsed() < 5000, qPrintable(QString::number(Clock.elapsed())));
    QVERIFY(CancelFocusable);
    QVERIFY(FBoxes.isEmpty());
    QCOMPARE(StatusLine(), QStringLiteral("Cancelled: the server may have received it."));
    // No reply came, so the label carries no status number.
    QCOMPARE(Text("Lbl_StatusCode"), QStringLiteral("StautsCode"));
    QVERIFY(!Cancel->isVisible());
    // Taken before the second send, after which back() would give the second request and the
    // comparison would test the key against itself.
    const std::string FirstKey = Server.Requests().back().Header("X-Line-Retry-Key");
    Server.PushReply(HttpReply(200, "OK", {}, "{}"));
    // The message is not typed again: unchanged content is what makes this the same notification,
    // and so the same key.
    Click("Btn_Send");
    // The recorded requests were not cleared, so the cancelled one counts as the first of the two.
    QVERIFY(Server.WaitForRequests(2));
    QCOMPARE(Server.Requests().back().Header("X-Line-Retry-Key"), FirstKey);
    QCOMPARE(StatusLine(), QStringLiteral("Sent: 200 OK"));
  }

  // A failed exchange: the error box as before, and the status bar names the cause.
  void failureIsNamedInTheStatusBar() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    Start();
    W->ConfigureComponents([](TKavoLineNotify& Notify, TKavoLineMessaging&) {
      Notify.SetAccess_Token(u"tok");
      // Nothing normally listens on port 1 of the loopback address, so the connection is refused
      // at once and the test needs no server.
      Notify.SetApiOrigin(u"https://127.0.0.1:1");
    });
    Type(QStringLiteral("hello"));
    Click("Btn_Send");
    // The box keeps its general wording whatever went wrong; the cause is looked for in the status
    // line only.
    QCOMPARE(FBoxes, QList<QString>{QStringLiteral("Can not send message to Line server.")});
    QVERIFY2(StatusLine().startsWith(QStringLiteral("Not sent: Could not connect to the server")),
             qPrintable(StatusLine()));
  }

  // Closing the window in the middle of an exchange ends it at once, without a box.
  void closingDuringAnExchangeEndsIt() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    Start();
    PointAt(Server);
    TScriptedReply Stalled{HttpReply(200, "OK", {}, "late")};
    Stalled.StallMs = 30000;
    Server.PushReply(Stalled);
    W->ConfigureComponents(
        [](TKavoLineNotify& Notify, TKavoLineMessaging&) { Notify.SetAccess_Token(u"tok"); });
    Type(QStringLiteral("hello"));
    // The close arrives in the middle of the click below. With W as its context the timer is
    // dropped if the window is destroyed first.
    QTimer::singleShot(500, W, [this] { W->close(); });
    QElapsedTimer Clock;
    Clock.start();
    Click("Btn_Send");
    QVERIFY2(Clock.elapsed() < 5000, qPrintable(QString::number(Clock.elapsed())));
    // W is still valid here: closing hides the window, and FWindows keeps it until the reset
    // below.
    QVERIFY(!W->isVisible());
    QVERIFY(FBoxes.isEmpty());
    // Destroying the window is timed apart from the click, so a worker that still waited for the
    // 30 s stall would show up here.
    Clock.restart();
    FWindows.reset(); // the worker's thread ends with the window
    QVERIFY2(Clock.elapsed() < 2000, qPrintable(QString::number(Clock.elapsed())));
  }

  // The Authorization dialog: the Messaging choice grows it downward, leaving the document's controls
  // where they were; OK keeps the choice in a section of its own, the channel token scrambled, and
  // [Authen] reads as before; the next start uses the choice.
  void serviceChoiceIsKeptInItsOwnSection() {
    Start();
    QList<QRect> Before, After;
    QSize GrownSize;
    // The script polls for a modal window and runs its step there. It is held by pointer because
    // it has to be gone before the second script below: once its steps are used up, it closes each
    // further modal window it sees.
    auto Script = std::make_unique<TModalScript>(QList<TModalScript::TStep>{[&](QWidget* Dialog) {
      for (const char* Name : {"Edt_AccessToken", "BtnOK", "BtnCancel", "Label1", "Lbl_Link"})
        Before.append(Child<QWidget>(Dialog, Name)->geometry());
      // A check that fails inside a step ends only that step. TModalScript then closes the dialog,
      // so the click that opened it returns.
      QVERIFY(!Child<QLineEdit>(Dialog, "Edt_ChannelToken")->isVisible());
      // Index 2 is the Messaging API push. The size and the positions are read right after this
      // call, so the dialog has to grow at once and not in a later event.
      Child<QComboBox>(Dialog, "Cmb_Service")->setCurrentIndex(2);
      GrownSize = Dialog->size();
      for (const char* Name : {"Edt_AccessToken", "BtnOK", "BtnCancel", "Label1", "Lbl_Link"})
        After.append(Child<QWidget>(Dialog, Name)->geometry());
      Child<QLineEdit>(Dialog, "Edt_AccessToken")->setText(QStringLiteral("notify-tok"));
      // The outer spaces are there to be trimmed, while the inner one has to stay: "chan tok" is
      // expected back.
      Child<QLineEdit>(Dialog, "Edt_ChannelToken")->setText(QStringLiteral("  chan tok  "));
      Child<QLineEdit>(Dialog, "Edt_Recipient")->setText(QStringLiteral("Cgroup1"));
      Child<QPushButton>(Dialog, "BtnOK")->click();
    }});
    Click("Button2");
    QVERIFY(Script->Done());
    Script.reset();
    QCOMPARE(After, Before);
    // 554 by 134 is the dialog's size with LINE Notify chosen, so only the height may change.
    QCOMPARE(GrownSize.width(), 554);
    QVERIFY(GrownSize.height() > 134);
    QVERIFY(W->windowTitle().endsWith(QStringLiteral(" - Messaging API push")));
    QFile Store(QString::fromStdString(StorePath().string()));
    QVERIFY(Store.open(QIODevice::ReadOnly));
    // The file is read raw, past the store's own readers, to check its layout. Latin-1 maps each
    // byte to one character, so no byte is lost or merged.
    const QString Content = QString::fromLatin1(Store.readAll());
    QVERIFY2(Content.startsWith(QStringLiteral("[Authen]\nAccess_Token=")), qPrintable(Content));
    QVERIFY(Content.contains(QStringLiteral("\n[Service]\nKind=messaging\n")));
    QVERIFY(Content.contains(QStringLiteral("\nTo=Cgroup1\n")));
    QVERIFY(!Content.contains(QStringLiteral("chan tok")));
    // The same values are now read through the store's readers, which shows that the scrambled
    // tokens can be turned back.
    QCOMPARE(QStr(ReadStoredToken(StorePath())), QStringLiteral("notify-tok"));
    QCOMPARE(ReadServiceSettings(StorePath()),
             (TKvServiceSettings{TKvService::Messaging, u"", u"chan tok", u"Cgroup1"}));
    // The next start: the dialog opens with the choice and its values.
    FWindows.reset();
    Start();
    QVERIFY(W->windowTitle().endsWith(QStringLiteral(" - Messaging API push")));
    QString Shown;
    // This step only looks and then cancels. The three values are joined so that one comparison
    // shows them all when it fails.
    TModalScript Again({[&](QWidget* Dialog) {
      Shown = Child<QComboBox>(Dialog, "Cmb_Service")->currentText() + u'|' +
              Child<QLineEdit>(Dialog, "Edt_ChannelToken")->text() + u'|' +
              Child<QLineEdit>(Dialog, "Edt_Recipient")->text();
      Child<QPushButton>(Dialog, "BtnCancel")->click();
    }});
    Click("Button2");
    QCOMPARE(Shown, QStringLiteral("Messaging API push|chan tok|Cgroup1"));
  }

  // A relay's address is kept and used; choosing LINE Notify again goes back to the built-in one.
  void relayAddressIsUsedAndForgotten() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    const std::u16string Relay = Utf8ToUtf16(Server.Origin());
    // The relay's address goes in through the settings, and PointAt() is not used: it would set
    // the origin itself and hide whether the stored one is taken up. Only the CA file is set by
    // hand below.
    StartWith({TKvService::Notify, Relay, u"", u""});
    QVERIFY(!W->windowTitle().contains(QStringLiteral("Messaging")));
    W->ConfigureComponents([](TKavoLineNotify& Notify, TKavoLineMessaging&) {
      Notify.SetAccess_Token(u"tok");
      Notify.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
    });
    Server.PushReply(HttpReply(200, "OK", {}, "relayed"));
    Type(QStringLiteral("hello"));
    Click("Btn_Send");
    QCOMPARE(Text("Memo2"), QStringLiteral("relayed"));
    QCOMPARE(QByteArray::fromStdString(Server.Requests().back().Target), QByteArray("/api/notify"));
    QString Address;
    TModalScript Script({[&](QWidget* Dialog) {
      Address = Child<QLineEdit>(Dialog, "Edt_Address")->text();
      QVERIFY(Child<QLineEdit>(Dialog, "Edt_Address")->isVisible());
      // Index 0 is LINE Notify at its built-in address; the dialog has to shrink back to its first
      // size at once.
      Child<QComboBox>(Dialog, "Cmb_Service")->setCurrentIndex(0);
      QCOMPARE(Dialog->size(), QSize(554, 134));
      Child<QPushButton>(Dialog, "BtnOK")->click();
    }});
    Click("Button2");
    QVERIFY(Script.Done());
    QCOMPARE(Address, QStr(Relay));
    QVERIFY(ReadServiceSettings(StorePath()).NotifyOrigin.empty());
    std::u16string Origin;
    W->ConfigureComponents(
        [&](TKavoLineNotify& Notify, TKavoLineMessaging&) { Origin = Notify.ApiOrigin(); });
    // The origin of a newly made component serves as the expected value, so the test follows the
    // built-in address without repeating it.
    QCOMPARE(QStr(Origin), QStr(TKavoLineNotify().ApiOrigin()));
  }

  // ---- the outbox ----

  // A send that meets a server in trouble is kept (the error box as before, its details say so) and
  // goes out at the program's next start, when the server is back; the outbox is then empty.
  void sendWhileTheServerIsDownIsKeptAndGoesOutLater() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    Start();
    PointAt(Server);
    Server.PushReply(HttpReply(503, "Service Unavailable", {}, "down"));
    W->ConfigureComponents(
        [](TKavoLineNotify& Notify, TKavoLineMessaging&) { Notify.SetAccess_Token(u"tok"); });
    Type(QStringLiteral("kept for later"));
    QString Details;
    // Replaces the hook from init() for this test, because the box's details are needed besides
    // its text.
    SetMessageBoxHook([&](QMessageBox& Box) {
      FBoxes.append(Box.text());
      Details = Box.detailedText();
      return int(QMessageBox::Ok);
    });
    Click("Btn_Send");
    QCOMPARE(FBoxes, QList<QString>{QStringLiteral("Can not send message to Line server.")});
    QVERIFY2(Details.contains(QStringLiteral("The notification waits in the outbox as ")),
             qPrintable(Details));
    QVERIFY2(StatusLine().endsWith(QStringLiteral(" It waits in the outbox.")), qPrintable(StatusLine()));
    QCOMPARE(Text("StatusBar1Outbox"), QStringLiteral("1 waiting"));
    // A separate TOutbox on the same directory shows what was really stored, independent of the
    // window's own count. RunTests() has pointed XDG_STATE_HOME at a temporary directory, which
    // keeps the user's outbox out of it.
    const std::vector<TOutboxEntry> Kept = TOutbox(TOutbox::DefaultDir()).Waiting();
    QCOMPARE(Kept.size(), size_t(1));
    QCOMPARE(QStr(Kept.front().Notification.Text), QStringLiteral("kept for later"));
    // The server is back; the program starts again with the token it stored.
    WriteStoredToken(StorePath(), u"tok");
    // Dropping the 503 exchange lets WaitForRequests(1) below count only what the new window
    // sends. The reply is queued before Start(), as the outbox is sent without any click.
    // PointAt() is not called for the new window, so the kept notification has to find the server
    // without it.
    Server.ClearRequests();
    Server.PushReply(HttpReply(200, "OK", {}, R"({"status":200})"));
    FWindows.reset();
    Start();
    QVERIFY(Server.WaitForRequests(1));
    // The request is recorded before its reply has been handled, and the entry leaves the outbox
    // only after that. QTRY_COMPARE keeps the event loop running until the value fits or its time
    // is up.
    QTRY_COMPARE(TOutbox(TOutbox::DefaultDir()).Waiting().size(), size_t(0));
    QCOMPARE(QByteArray::fromStdString(Server.Requests().back().Header("Authorization")),
             QByteArray("Bearer tok"));
    QVERIFY(
        QByteArray::fromStdString(Server.Requests().back().Body).startsWith("message=kept%20for%20later"));
    QTRY_COMPARE(StatusLine(), QStringLiteral("Sent 1 notification(s) that waited in the outbox."));
    QVERIFY(!Child<QLabel>(W, "StatusBar1Outbox")->isVisible());
  }

  // kvnotify keeps a notification that could not go out; the program sends it when it starts and it
  // leaves the outbox. One the program has no token for stays.
  void notificationQueuedByKvnotifyIsSentAtStart_data() {
    QTest::addColumn<bool>("HasToken");
    QTest::newRow("token stored") << true;
    QTest::newRow("no token") << false;
  }
  void notificationQueuedByKvnotifyIsSentAtStart() {
    QFETCH(bool, HasToken);
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    Server.PushReply(HttpReply(503, "Service Unavailable", {}, "down"));
    QProcess Kvnotify;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    // The token reaches kvnotify through its environment alone; the window later needs the same
    // one in its store.
    Env.insert(QStringLiteral("KV_LINE_NOTIFY_TOKEN"), QStringLiteral("cron-tok"));
    Kvnotify.setProcessEnvironment(Env);
    Kvnotify.start(QStringLiteral(KV_KVNOTIFY),
                   {QStringLiteral("send"), QStringLiteral("--queue"), QStringLiteral("--api-origin"),
                    QString::fromStdString(Server.Origin()), QStringLiteral("--ca-file"),
                    QStr(TTestTlsServer::CAFileU()), QStringLiteral("from cron")});
    QVERIFY(Kvnotify.waitForFinished(30000));
    QCOMPARE(Kvnotify.exitCode(), 75); // kept
    QCOMPARE(TOutbox(TOutbox::DefaultDir()).Waiting().size(), size_t(1));
    if (HasToken)
      WriteStoredToken(StorePath(), u"cron-tok");
    Server.ClearRequests();
    // Queued in both rows. Without a token it stays unused, and the count of zero requests shows
    // that no send was tried.
    Server.PushReply(HttpReply(200, "OK", {}, R"({"status":200})"));
    Start();
    if (!HasToken) {
      // Waiting for this line first means that the window has already dealt with the outbox, so
      // the zero below is not merely a count taken too early.
      QTRY_VERIFY(StatusLine().startsWith(QStringLiteral("The outbox still waits: ")));
      QCOMPARE(Server.Requests().size(), size_t(0));
      QCOMPARE(TOutbox(TOutbox::DefaultDir()).Waiting().size(), size_t(1));
      QCOMPARE(Text("StatusBar1Outbox"), QStringLiteral("1 waiting"));
      return;
    }
    QVERIFY(Server.WaitForRequests(1));
    // The whole body is compared here: the message ends with an encoded CR LF, and the space is
    // sent as %20.
    QCOMPARE(QByteArray::fromStdString(Server.Requests().back().Body),
             QByteArray("message=from%20cron%0D%0A"));
    QTRY_COMPARE(TOutbox(TOutbox::DefaultDir()).Waiting().size(), size_t(0));
    QTRY_COMPARE(StatusLine(), QStringLiteral("Sent 1 notification(s) that waited in the outbox."));
  }
};

// The class is declared in a .cpp file, so the moc output has to be included after it; without
// that, the definitions Q_OBJECT calls for would be missing at link time.
KV_APP_TEST_MAIN(ExchangeTests)
#include "ExchangeTests.moc"
