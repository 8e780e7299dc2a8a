// The outbox in the window: the outbox window's list and its Send now, Drop and Put back; what waits
// goes out when the network returns; Cancel ends a flush and leaves the rest waiting; the status
// bar's count stays clear of the other items. The outbox's files are made by the delivery library
// itself, in the temporary state folder the tests run with.
#include "KvAppTestSupport.h"

#include "KV_SysUtils.h"
#include "KvDelivery.h"
#include "KvIniFile.h"
#include "KvMessageBox.h"
#include "KvServiceStore.h"
#include "KvTestServer.h"
#include "KvWindowFixture.h"
#include "fMain.h"
#include "fOutbox.h"

#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>

using namespace kv;
using namespace kv::test;

namespace {
TOutbox Outbox() {
  return TOutbox(TOutbox::DefaultDir());
}

/// A notification for the notify service at the test server, kept in the outbox; gives its id.
std::string KeepFor(const TTestTlsServer& Server, const std::u16string& Text) {
  TNotification N;
  N.ApiOrigin = Utf8ToUtf16(Server.Origin());
  N.CAFile = TTestTlsServer::CAFileU();
  N.Text = Text;
  return Outbox().Keep(N);
}

/// The ids a list shows, top to bottom.
QStringList Ids(const QTreeWidget* List) {
  QStringList Result;
  for (int I = 0; I < List->topLevelItemCount(); ++I)
    Result.append(List->topLevelItem(I)->text(0));
  return Result;
}

void Select(QTreeWidget* List, const std::string& Id) {
  const auto Items = List->findItems(QString::fromStdString(Id), Qt::MatchExactly, 0);
  QCOMPARE(Items.size(), 1);
  List->setCurrentItem(Items.front());
}
} // namespace

class OutboxWindowTests : public QObject, protected TWindowFixture {
  Q_OBJECT
  QStringList FBoxes; // what each message box said; a question is answered Yes

  void PointAt(const TTestTlsServer& Server) {
    W->ConfigureComponents([&](TKavoLineNotify& Notify, TKavoLineMessaging&) {
      Notify.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
      Notify.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());
      Notify.SetAccess_Token(u"tok");
    });
  }
  QString StatusLine() const { return Child<QLabel>(W, "StatusBar1Panel")->text(); }
  QLabel* Count() const { return Child<QLabel>(W, "StatusBar1Outbox"); }

  // Every other item of the status bar that shows keeps its text clear of the count. Records
  // failures; callers check QTest::currentTestFailed() afterwards.
  void CheckClearOfCount() {
    QVERIFY(Count()->isVisible());
    for (QWidget* Item :
         Child<QStatusBar>(W, "StatusBar1")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (Item == Count() || !Item->isVisible())
        continue;
      const QRect Area = Item->contentsRect().translated(Item->pos());
      QVERIFY2(!Area.intersects(Count()->geometry()), qPrintable(Item->objectName()));
    }
  }

private slots:
  void init() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    QVERIFY(MakeStore());
    FBoxes.clear();
    SetMessageBoxHook([this](QMessageBox& Box) {
      FBoxes.append(Box.text());
      return int(Box.icon() == QMessageBox::Question ? QMessageBox::Yes : QMessageBox::Ok);
    });
  }
  void cleanup() { TearDownWindows(); }

  // The window lists what waits and what the service refused; Drop removes a waiting one's file, Put
  // back returns a refused one to the outbox, and Send now sends it, after which both lists are
  // empty. Without a stored token nothing was sent at the start: the waiting one stayed.
  void outboxWindowListsDropsPutsBackAndSends() {
    TTestTlsServer Server;
    Server.Start();
    const std::string Refused = KeepFor(Server, u"refused once\nsecond line");
    Server.PushReply(HttpReply(400, "Bad Request", {}, R"({"message":"bad"})"));
    QCOMPARE(Outbox().Flush([](TDeliveryService) { return std::u16string(u"tok"); }, {}).SetAside, size_t(1));
    const std::string Waits = KeepFor(Server, u"waits here\r\nmore");
    Server.ClearRequests();
    Start();
    QTRY_VERIFY(StatusLine().startsWith(QStringLiteral("The outbox still waits: ")));
    QCOMPARE(Server.Requests().size(), size_t(0));
    QCOMPARE(Count()->text(), QStringLiteral("1 waiting"));
    CheckClearOfCount();
    if (QTest::currentTestFailed())
      return;
    QTest::mouseClick(Count(), Qt::LeftButton);
    auto* Window = Child<TfrmOutbox>(W, "frmOutbox");
    QVERIFY(Window->isVisible());
    auto* Waiting = Child<QTreeWidget>(Window, "Lst_Waiting");
    auto* SetAside = Child<QTreeWidget>(Window, "Lst_SetAside");
    QCOMPARE(Ids(Waiting), QStringList{QString::fromStdString(Waits)});
    const QTreeWidgetItem* Row = Waiting->topLevelItem(0);
    QCOMPARE(Row->text(1), QStringLiteral("LINE Notify"));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))
                 .match(Row->text(2))
                 .hasMatch(),
             qPrintable(Row->text(2)));
    QCOMPARE(Row->text(3), QStringLiteral("waits here"));
    QCOMPARE(Ids(SetAside), QStringList{QString::fromStdString(Refused)});
    QCOMPARE(SetAside->topLevelItem(0)->text(3), QStringLiteral("refused once"));
    QVERIFY2(SetAside->topLevelItem(0)->text(4).contains(QStringLiteral("400")),
             qPrintable(SetAside->topLevelItem(0)->text(4)));

    Select(Waiting, Waits);
    Child<QPushButton>(Window, "Btn_Drop")->click();
    QCOMPARE(FBoxes.size(), 1);
    QVERIFY(Outbox().Waiting().empty());
    QCOMPARE(Waiting->topLevelItemCount(), 0);
    QVERIFY(!Count()->isVisible());

    Select(SetAside, Refused);
    Child<QPushButton>(Window, "Btn_PutBack")->click();
    QVERIFY(Outbox().SetAside().empty());
    QCOMPARE(Outbox().Waiting().size(), size_t(1));
    QCOMPARE(Ids(Waiting), QStringList{QString::fromStdString(Refused)});
    QCOMPARE(SetAside->topLevelItemCount(), 0);
    QCOMPARE(Count()->text(), QStringLiteral("1 waiting"));

    PointAt(Server);
    Server.PushReply(HttpReply(200, "OK", {}, R"({"status":200})"));
    Child<QPushButton>(Window, "Btn_SendNow")->click();
    QVERIFY(Server.WaitForRequests(1));
    QVERIFY(QByteArray::fromStdString(Server.Requests().back().Body).startsWith("message=refused%20once"));
    QTRY_COMPARE(Waiting->topLevelItemCount(), 0);
    QVERIFY(Outbox().Waiting().empty());
    QCOMPARE(StatusLine(), QStringLiteral("Sent 1 notification(s) that waited in the outbox."));
  }

  // The network returns while the window's own send is in progress: what waited goes out once that
  // send is over, not at the next return of the network.
  void networkReturnDuringASendSendsTheOutboxAfterIt() {
    TTestTlsServer Server;
    Server.Start();
    Start();
    PointAt(Server);
    KeepFor(Server, u"waited");
    TScriptedReply Slow{HttpReply(200, "OK", {}, R"({"status":200})")};
    Slow.StallMs = 1500;
    Server.PushReply(Slow);
    size_t RequestsAtReturn = 0;
    QTimer::singleShot(300, W, [&] {
      W->WatchNetwork();
      W->FNetworkWatch->Take(false);
      W->FNetworkWatch->Take(true);
      RequestsAtReturn = Server.Requests().size();
    });
    Child<QPlainTextEdit>(W, "Memo_Message")->setPlainText(QStringLiteral("now"));
    Child<QPushButton>(W, "Btn_Send")->click();
    QTRY_COMPARE(Server.Requests().size(), size_t(2)); // the window's queue runs meanwhile
    QCOMPARE(RequestsAtReturn, size_t(1));             // only the window's own send had gone out then
    QVERIFY(QByteArray::fromStdString(Server.Requests().back().Body).startsWith("message=waited"));
    QTRY_VERIFY(Outbox().Waiting().empty());
  }

  // A send that meets a server in trouble is kept; when the network returns and the server is back,
  // it goes out and leaves the outbox.
  void sendWhileTheServerIsDownGoesOutWhenTheNetworkReturns() {
    TTestTlsServer Server;
    Server.Start();
    Start();
    PointAt(Server);
    Server.PushReply(HttpReply(503, "Service Unavailable", {}, "down"));
    Child<QPlainTextEdit>(W, "Memo_Message")->setPlainText(QStringLiteral("kept for later"));
    Child<QPushButton>(W, "Btn_Send")->click();
    QCOMPARE(FBoxes, QStringList{QStringLiteral("Can not send message to Line server.")});
    QCOMPARE(Outbox().Waiting().size(), size_t(1));
    QCOMPARE(Count()->text(), QStringLiteral("1 waiting"));
    Server.ClearRequests();
    Server.PushReply(HttpReply(200, "OK", {}, R"({"status":200})"));
    // Something waits: the window now listens for the network's return. The test plays what the
    // watch finds after the kernel's announcements of a network that went and came back.
    QVERIFY(W->FNetworkWatch);
    QCOMPARE(W->FNetworkWatch->Source(), QStringLiteral("netlink"));
    W->FNetworkWatch->Take(false);
    QVERIFY(Server.Requests().empty());
    W->FNetworkWatch->Take(true);
    QVERIFY(Server.WaitForRequests(1));
    QVERIFY(
        QByteArray::fromStdString(Server.Requests().back().Body).startsWith("message=kept%20for%20later"));
    QTRY_VERIFY(Outbox().Waiting().empty());
    QTRY_COMPARE(StatusLine(), QStringLiteral("Sent 1 notification(s) that waited in the outbox."));
    QVERIFY(!Count()->isVisible());
  }

  // Cancel (the button or Esc) ends a flush that a stalled server holds: nothing more goes out, both
  // notifications still wait, and the status bar says so. While the flush runs, its items keep clear
  // of the count.
  void cancelDuringAFlushLeavesTheRestWaiting_data() {
    QTest::addColumn<bool>("ByKey");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Esc") << true;
  }
  void cancelDuringAFlushLeavesTheRestWaiting() {
    QFETCH(bool, ByKey);
    TTestTlsServer Server;
    Server.Start();
    TScriptedReply Stalled{HttpReply(200, "OK", {}, "{}")};
    Stalled.StallMs = 30000;
    Server.PushReply(Stalled);
    KeepFor(Server, u"first");
    KeepFor(Server, u"second");
    WriteStoredToken(StorePath(), u"tok");
    Start();
    auto* Cancel = Child<QPushButton>(W, "Btn_Cancel");
    QTRY_VERIFY(Cancel->isVisible());
    QVERIFY(Server.WaitForRequests(1));
    QCOMPARE(Child<QLabel>(W, "StatusBar1Waiting")->text(),
             QStringLiteral("Sending what waits in the outbox..."));
    QVERIFY(Child<QProgressBar>(W, "BusyIndicator")->isVisible());
    QCOMPARE(Count()->text(), QStringLiteral("2 waiting"));
    CheckClearOfCount();
    if (QTest::currentTestFailed())
      return;
    if (ByKey)
      QTest::keyClick(W, Qt::Key_Escape);
    else
      Cancel->click();
    QTRY_COMPARE(StatusLine(), QStringLiteral("Cancelled: 2 notification(s) still wait in the outbox."));
    QVERIFY(!Cancel->isVisible());
    QCOMPARE(Outbox().Waiting().size(), size_t(2));
    QCOMPARE(Server.Requests().size(), size_t(1));
    QCOMPARE(Count()->text(), QStringLiteral("2 waiting"));
    CheckClearOfCount();
  }
};

KV_APP_TEST_MAIN(OutboxWindowTests)
#include "OutboxWindowTests.moc"
