// The access-token dialog with the token store, and the optional-parameters dialog.
#include "KvAppTestSupport.h"

#include "KvConfig.h"
#include "KV_SysUtils.h"
#include "KvIniFile.h"
#include "KvSysUtils.h"
#include "KvTestServer.h"
#include "fConfigTAccessToken.h"
#include "fMain.h"
#include "frmOptionalPrams.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QHeaderView>
#include <QListView>
#include <QTreeView>

using namespace kv;
using namespace kv::test;

namespace {
// An X11 property of a window as xprop prints it ("0x3, 0x26, ..."); empty off X11.
QString WindowProperty(QWidget* Window, const char* Name) {
  // The window id is one that xprop can look up only under X11, so on other platforms the function
  // returns before starting a process, and callers get an empty string.
  if (QGuiApplication::platformName() != u"xcb")
    return {};
  QProcess Xprop;
  Xprop.start(QStringLiteral("xprop"),
              {QStringLiteral("-id"), QString::number(Window->winId()), QString::fromLatin1(Name)});
  // The wait is bounded at ten seconds and its result is not used. If xprop cannot be started, the
  // output is empty and so is the returned text.
  Xprop.waitForFinished(10000);
  const QString Out = QString::fromUtf8(Xprop.readAllStandardOutput()).trimmed();
  // xprop prints the property's name and type, then "=", then the values. Cutting after the first
  // "=" leaves "0x3, 0x26, ...". Without a "=" indexOf gives -1, so the cut starts at 0 and the
  // whole text comes back, which then shows up in the failed comparison.
  return Out.mid(Out.indexOf(u'=') + 1).trimmed();
}

// Looks through the whole tree below Window, and both the object name and the type must match. The
// callers use the result at once, so the warning is what tells which name was not found.
template <class T> T* Find(QWidget* Window, const char* Name) {
  T* Child = Window->findChild<T*>(QString::fromLatin1(Name));
  if (!Child)
    qWarning("no child named %s", Name);
  return Child;
}

// The keyboard order from First: the widgets that Tab reaches, in turn, until it comes back.
QList<QWidget*> TabChain(QWidget* First) {
  // Walks Qt's focus chain, a ring that also holds widgets Tab does not stop at, and keeps those
  // that accept Tab, are enabled and are not hidden within their window. A widget with a focus
  // proxy is left out because its focus goes to another widget, which is counted in its own right.
  QList<QWidget*> Chain;
  QWidget* W = First;
  do {
    if ((W->focusPolicy() & Qt::TabFocus) && W->isVisibleTo(First->window()) && W->isEnabled() &&
        !W->focusProxy())
      Chain.append(W);
    // The limit of 50 counts the widgets collected, not the ones walked past. It ends the loop if
    // the ring holds very many stops before First comes round again.
    W = W->nextInFocusChain();
  } while (W != First && Chain.size() < 50);
  return Chain;
}
} // namespace

// Each test runs between init and cleanup, with a fresh store folder and freshly started windows.
// A dialog runs inside the click that opens it, so a test hands over its actions and checks as
// script steps beforehand. Code after the click sees the state once the dialog has closed.
class DialogTests : public QObject {
  Q_OBJECT
  std::unique_ptr<QTemporaryDir> FStore;
  // Owns the program's windows. Resetting it and calling StartProgram again is how a test imitates
  // closing and restarting the program. It is declared after FStore, so on destruction the windows
  // go before the folder.
  std::unique_ptr<TForm2> FWindows;
  // Borrowed from FWindows and refreshed by StartProgram. After FWindows.reset() it must not be
  // used until StartProgram has run again.
  TForm2* W = nullptr;

  // The store's location for the folder that init sets. savingCreatesAMissingStoreFolder redirects
  // the store and therefore builds its own path instead of calling this.
  QString StorePath() const { return QDir(FStore->path()).filePath(QStringLiteral("Kv1.cfg")); }

  // Used by init and again by the restart tests. It replaces the windows but leaves the store
  // folder alone, so whatever a test has saved is there for the new windows to read.
  void StartProgram() {
    FWindows = CreateProgramWindows();
    W = FWindows.get();
    W->show();
    // Focus checks and Alt shortcuts depend on the active window, so activation is requested and
    // then waited for before a test goes on.
    QApplication::setActiveWindow(W);
    QVERIFY(QTest::qWaitForWindowActive(W));
  }

  // Runs the access-token command with Step answering the dialog; further windows are recorded.
  QList<TSeenWindow> RunTokenCommand(const TModalScript::TStep& Step) {
    // The script has to exist before the click, because the click does not return until the dialog
    // is closed. It also has to outlive the click, so that it can record windows such as an error
    // box that follow the dialog. A result of size 1 therefore means that the dialog was the only
    // window.
    TModalScript Script({Step});
    W->Button2->click();
    return Script.Seen();
  }
  // Takes a list of steps rather than one, because the optional-parameters dialog can open the
  // file browser, which then needs an answer of its own.
  QList<TSeenWindow> RunParamsCommand(QList<TModalScript::TStep> Steps) {
    TModalScript Script(std::move(Steps));
    W->Button3->click();
    return Script.Seen();
  }

private slots:
  void init() {
    FStore = std::make_unique<QTemporaryDir>(); // a store of its own for every test
    QVERIFY(FStore->isValid());
    // The folder must be set before StartProgram, since the windows take their token from the
    // store when they are created. In the other order the first start would read a different
    // store.
    TForm2::SetTokenStoreFolder(FStore->path().toStdString());
    StartProgram();
  }
  void cleanup() {
    // The windows go first, while the folder setting still points at this test's store. The
    // temporary folder itself stays until the next init replaces it.
    FWindows.reset();
    TForm2::SetTokenStoreFolder({});
  }

  // ---- access-token dialog ----

  void tokenDialogShowsTheCurrentTokenMasked() {
    // The token is set on the component and not written to the store, so the dialog can only show
    // it by asking the component.
    W->KavoLineNotify1.SetAccess_Token(u"secret token");
    // A QPointer turns null by itself when its widget is destroyed, so it can be checked after the
    // command although the dialog is gone by then.
    QPointer<QWidget> Shown;
    RunTokenCommand([&](QWidget* Dialog) {
      Shown = Dialog;
      QCOMPARE(Dialog, frmConfigAccesToken.data());
      QCOMPARE(Dialog->parentWidget(), W);
      QCOMPARE(Dialog->windowTitle(), QStringLiteral("Authorization"));
      QCOMPARE(Dialog->size(), QSize(554, 134));
      // Equal minimum and maximum sizes are what make the dialog impossible to resize.
      QCOMPARE(Dialog->minimumSize(), Dialog->maximumSize());
      auto* Edit = Find<QLineEdit>(Dialog, "Edt_AccessToken");
      QCOMPARE(Edit->text(), QStringLiteral("secret token"));
      // Password mode masks only what is drawn. text() still returns the plain token, so this
      // check and the one before it hold together.
      QCOMPARE(Edit->echoMode(), QLineEdit::Password);
      QCOMPARE(Dialog->focusWidget(), Edit);
      QCOMPARE(Edit->geometry(), QRect(8, 43, 528, 27));
      QCOMPARE(Find<QPushButton>(Dialog, "BtnOK")->geometry(), QRect(380, 91, 75, 35));
      QCOMPARE(Find<QPushButton>(Dialog, "BtnCancel")->geometry(), QRect(461, 91, 75, 35));
      QCOMPARE(Find<QPushButton>(Dialog, "BtnOK")->text(), QStringLiteral("OK"));
      QCOMPARE(Find<QPushButton>(Dialog, "BtnCancel")->text(), QStringLiteral("Cancel"));
      auto* Label1 = Find<QLabel>(Dialog, "Label1");
      auto* Link = Find<QLabel>(Dialog, "Lbl_Link");
      QCOMPARE(Label1->text(), QStringLiteral("Access token: get Access Token from --->  "));
      QCOMPARE(Label1->pos(), QPoint(8, 18));
      QCOMPARE(Link->text(), QStr(TokenPageURL));
      QCOMPARE(Link->y(), 18);
      // The link follows the label's text, whose width varies with the font. Its x is therefore
      // held to a floor of 310 and to the label's right edge instead of to one number.
      QVERIFY(Link->x() >= 310 && Link->x() >= Label1->geometry().right()); // reads on, no overlap
      // An exact match of the whole ring: Edit, OK, Cancel and back. It also shows that the link
      // is not a Tab stop.
      QCOMPARE(TabChain(Edit),
               (QList<QWidget*>{Edit, Find<QWidget>(Dialog, "BtnOK"), Find<QWidget>(Dialog, "BtnCancel")}));
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    });
    // QTRY_VERIFY runs the event loop while it polls, which gives a deferred deletion the chance
    // to happen. A plain QVERIFY would look once, possibly too early.
    QTRY_VERIFY(!Shown); // destroyed once the command ends
    QVERIFY(!frmConfigAccesToken);
  }

  // Enter and Escape leave the dialog open; Cancel and the title bar's close change nothing.
  void tokenDialogCancelChangesNothing_data() {
    QTest::addColumn<bool>("ByTitleBar");
    QTest::newRow("Cancel") << false;
    QTest::newRow("title bar") << true;
  }
  void tokenDialogCancelChangesNothing() {
    QFETCH(bool, ByTitleBar);
    // The token is set on the component alone, so no store file exists yet. That is why the
    // missing file at the end proves that cancelling saved nothing.
    W->KavoLineNotify1.SetAccess_Token(u"old");
    const QList<TSeenWindow> Seen = RunTokenCommand([&](QWidget* Dialog) {
      auto* Edit = Find<QLineEdit>(Dialog, "Edt_AccessToken");
      Edit->setText(QStringLiteral("new"));
      // Return and the keypad's Enter are different keys to Qt, and either could press a default
      // button, so both are tried. Escape normally rejects a QDialog, so it is sent to the field
      // and to the dialog itself.
      QTest::keyClick(Edit, Qt::Key_Return);
      QTest::keyClick(Edit, Qt::Key_Enter, Qt::KeypadModifier);
      QTest::keyClick(Edit, Qt::Key_Escape);
      QTest::keyClick(Dialog, Qt::Key_Escape);
      QVERIFY(Dialog->isVisible());
      if (ByTitleBar)
        Dialog->close();
      else
        Find<QPushButton>(Dialog, "BtnCancel")->click();
    });
    // One recorded window means that no error box followed the dialog.
    QCOMPARE(Seen.size(), 1);
    QCOMPARE(QStr(W->KavoLineNotify1.Access_Token()), QStringLiteral("old"));
    QVERIFY(!QFile::exists(StorePath()));
  }

  // The write fails (the store's name is taken by a folder): the error box names the file, and the
  // new token, trimmed, stays in use.
  void failedWriteShowsTheErrorBoxAndKeepsTheToken() {
    // A folder under the store's name makes the write fail for any user. Taking away write
    // permission would not stop a run as root.
    QVERIFY(QDir(FStore->path()).mkdir(QStringLiteral("Kv1.cfg")));
    // The first step fills in the dialog and confirms it, and the second answers the error box
    // that the failed write brings up.
    TModalScript Script({[](QWidget* Dialog) {
                           Find<QLineEdit>(Dialog, "Edt_AccessToken")->setText(QStringLiteral("  ab cd\t "));
                           Find<QPushButton>(Dialog, "BtnOK")->click();
                         },
                         PressBoxButton()});
    W->Button2->click();
    QVERIFY(Script.Done());
    // The count is checked before index 1 is read, so a missing error box fails here instead of
    // reading past the end of the list.
    QCOMPARE(Script.Seen().size(), 2);
    const TSeenWindow& Box = Script.Seen()[1];
    QCOMPARE(Box.Text, QStringLiteral("Unable to write to ") + StorePath() + u'.');
    QCOMPARE(Box.Icon, QMessageBox::Critical);
    QCOMPARE(Box.Title, QStringLiteral("Dialogtests"));
    // "  ab cd\t " becomes "ab cd": blanks and tabs go at both ends, while the space inside stays.
    QCOMPARE(QStr(W->KavoLineNotify1.Access_Token()), QStringLiteral("ab cd"));
    QVERIFY(!frmConfigAccesToken);
    // The failed save must not have removed or replaced the folder that stood in its way.
    QVERIFY(QFileInfo(StorePath()).isDir());
  }

  // A token the store would change (a character above U+00FF) is refused: the error box says why, the
  // token stays in use for this run, and the store is left as it was.
  void refusedTokenShowsWhyAndLeavesTheStore() {
    // The store is created after the windows have started, so "old" was not loaded at their start.
    // It serves as content whose bytes can be compared afterwards.
    QFile Store(StorePath());
    QVERIFY(Store.open(QIODevice::WriteOnly));
    Store.write("[Authen]\nAccess_Token=old\n");
    Store.close();
    TModalScript Script({[](QWidget* Dialog) {
                           // The last character is U+20AC. 0x20AC is greater than 0xFF, so one
                           // character out of four is enough to have the whole token refused.
                           Find<QLineEdit>(Dialog, "Edt_AccessToken")->setText(QStringLiteral("tok\u20ac"));
                           Find<QPushButton>(Dialog, "BtnOK")->click();
                         },
                         PressBoxButton()});
    W->Button2->click();
    QVERIFY(Script.Done());
    QCOMPARE(Script.Seen().size(), 2);
    QCOMPARE(Script.Seen()[1].Text,
             QStringLiteral("The access token cannot be stored: it holds the character "
                            "U+20AC, and the token store keeps only characters up to "
                            "U+00FF."));
    QCOMPARE(QStr(W->KavoLineNotify1.Access_Token()), QStringLiteral("tok\u20ac"));
    QVERIFY(Store.open(QIODevice::ReadOnly));
    // Comparing the raw bytes also catches a rewrite that keeps the meaning but changes the layout
    // or line ends.
    QCOMPARE(Store.readAll(), QByteArray("[Authen]\nAccess_Token=old\n"));
  }

  void tokenPageLinkLooksAndOpens() {
    // The fake browser has to be in place before the link is clicked, and it outlives the dialog
    // because the opened address is checked after the command.
    TFakeBrowser Browser;
    RunTokenCommand([](QWidget* Dialog) {
      auto* Link = Find<TKvLinkLabel>(Dialog, "Lbl_Link");
      CheckLinkLook(Link);
      // Clicking the link leaves the dialog open, so Cancel is still needed to end the command.
      QTest::mouseClick(Link, Qt::LeftButton);
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    });
    QTRY_COMPARE(Browser.Opened(), QStringList{QStr(TokenPageURL)});
  }

  // ---- token store ----

  void firstStartReadsNothingAndWritesNothing() {
    // init has already started the program on an empty folder, so the start itself is what is
    // examined here: it gave no token and did not create the file.
    QVERIFY(W->KavoLineNotify1.Access_Token().empty());
    QVERIFY(!QFile::exists(StorePath()));
  }

  // OK trims the token, uses it and stores it scrambled: same length, every character changed,
  // scrambling again gives it back.
  void okStoresTheTrimmedTokenScrambled() {
    const QList<TSeenWindow> Seen = RunTokenCommand([](QWidget* Dialog) {
      // " \t ab-CD_9 x \t" trims to the nine characters "ab-CD_9 x", with the inner space kept.
      Find<QLineEdit>(Dialog, "Edt_AccessToken")->setText(QStringLiteral(" \t ab-CD_9 x \t"));
      Find<QPushButton>(Dialog, "BtnOK")->click();
    });
    QCOMPARE(Seen.size(), 1); // no error box
    QCOMPARE(QStr(W->KavoLineNotify1.Access_Token()), QStringLiteral("ab-CD_9 x"));
    // The entry is read directly from the ini file to see the stored form and not the decoded
    // token. The default "?" has length 1, so a missing entry fails the comparison with length 9
    // below.
    const std::u16string Stored =
        TIniFile(StorePath().toStdString()).ReadString(u"Authen", u"Access_Token", u"?");
    const std::u16string Token = u"ab-CD_9 x";
    QCOMPARE(Stored.size(), Token.size());
    for (size_t I = 0; I < Token.size(); ++I)
      QVERIFY2(Stored[I] != Token[I], qPrintable(QString::number(I)));
    // Scrambling is its own inverse, so applying it to the stored text must yield the plain token.
    QCOMPARE(QStr(ScrambleText(Stored)), QStr(Token));
  }

  // A store in a folder that does not exist yet (the user's configuration folder on a first save):
  // the folder is made private and the store written.
  void savingCreatesAMissingStoreFolder() {
    // Two levels are missing, "config" and "KvLineNotify" below it, so creating just the last one
    // would not be enough.
    const QString Folder = FStore->path() + QStringLiteral("/config/KvLineNotify");
    // The folder is changed while the windows are already running, and the save that follows must
    // go to the new place. cleanup resets the setting afterwards.
    TForm2::SetTokenStoreFolder(Folder.toStdString());
    const QList<TSeenWindow> Seen = RunTokenCommand([](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_AccessToken")->setText(QStringLiteral("first"));
      Find<QPushButton>(Dialog, "BtnOK")->click();
    });
    QCOMPARE(Seen.size(), 1); // no error box
    // An exact comparison, so any right for the group or for others fails it. Qt reports the
    // owner's rights and the current user's rights as separate flags, and both sets appear because
    // the user owns the folder.
    QCOMPARE(QFile::permissions(Folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    // ReadStoredToken returns the plain token, so this checks that the file exists in the new
    // folder and also that its value can be decoded.
    QCOMPARE(QStr(ReadStoredToken((Folder + QStringLiteral("/Kv1.cfg")).toStdString())),
             QStringLiteral("first"));
  }

  void savingKeepsTheFilesOtherLines() {
    // The section is written "[authen]" here while the program asks for "Authen", so the existing
    // section must be found regardless of case. The comment, the other section and the CR LF line
    // ends are there to be preserved.
    const QByteArray Before =
        "; kept comment\r\n[Other]\r\nx=1\r\n[authen]\r\nName=me\r\nAccess_Token=old\r\n";
    {
      // The inner block closes the file, which puts its bytes on disk before the dialog saves to
      // the same path.
      QFile File(StorePath());
      QVERIFY(File.open(QIODevice::WriteOnly));
      File.write(Before);
    }
    RunTokenCommand([](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_AccessToken")->setText(QStringLiteral("new-token"));
      Find<QPushButton>(Dialog, "BtnOK")->click();
    });
    QFile File(StorePath());
    QVERIFY(File.open(QIODevice::ReadOnly));
    const QList<QByteArray> Lines = File.readAll().split('\n');
    // Six lines, each ended by a line feed, split into six pieces and an empty seventh. A second
    // section or a repeated key would raise the count.
    QCOMPARE(Lines.size(), 7);
    // The pieces are cut at the line feed and still end in a carriage return, so the comparison
    // covers the line ends too.
    for (int I : {0, 1, 2, 3, 4})
      QCOMPARE(Lines[I], Before.split('\n')[I]);
    // Index 5 is where the old entry stood. The value is replaced in place and not appended
    // elsewhere.
    QVERIFY(Lines[5].startsWith("Access_Token="));
    QVERIFY(!Lines[5].contains("old"));
    QCOMPARE(QStr(ReadStoredToken(StorePath().toStdString())), QStringLiteral("new-token"));
  }

  // The token survives a restart: the new windows read it, and the dialog shows exactly it. An empty
  // token is stored as an empty value and reads back empty.
  void tokenSurvivesARestart_data() {
    QTest::addColumn<QString>("Token");
    QTest::newRow("token") << "tok-42.AbZ";
    QTest::newRow("empty") << "";
  }
  void tokenSurvivesARestart() {
    QFETCH(QString, Token);
    // Starting from a different token makes the empty row meaningful: the component must really
    // change from "before" to nothing.
    W->KavoLineNotify1.SetAccess_Token(u"before");
    RunTokenCommand([&](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_AccessToken")->setText(Token);
      Find<QPushButton>(Dialog, "BtnOK")->click();
    });
    // The default "absent" tells an entry with an empty value from a missing one. For the empty
    // token a missing entry would read as "absent", which is not empty, and the comparison would
    // fail.
    QCOMPARE(
        QStr(TIniFile(StorePath().toStdString()).ReadString(u"Authen", u"Access_Token", u"absent")).isEmpty(),
        Token.isEmpty());
    // The old windows and their component are destroyed before the new ones are made, so the token
    // can reach the new component only through the store.
    FWindows.reset();
    StartProgram();
    QCOMPARE(QStr(W->KavoLineNotify1.Access_Token()), Token);
    RunTokenCommand([&](QWidget* Dialog) {
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_AccessToken")->text(), Token);
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    });
  }

  // Token, image addresses, sticker and image file chosen in the dialogs go out with the next send,
  // after the program was closed and started again from the same store.
  void endToEndThroughBothDialogsAndARestart() {
    if (!IsInternetConnected())
      QSKIP("the component reports 'offline' before sending on a machine without a network");
    TTestTlsServer Server;
    Server.Start();
    QTemporaryDir Pictures;
    const QString Picture = Pictures.filePath(QStringLiteral("cat.png"));
    // The length is passed explicitly because the data contains a zero byte, at which a plain C
    // string would end. The count is 8 bytes up to the second line feed, then the zero byte, 0xFF,
    // a space and the 7 letters of "picture", 18 together.
    const QByteArray PictureBytes("\x89PNG\r\n\x1a\n\0\xff picture", 18);
    {
      // The block closes the file so that its bytes are on disk before the program reads it for
      // the upload.
      QFile File(Picture);
      QVERIFY(File.open(QIODevice::WriteOnly));
      File.write(PictureBytes);
    }

    RunTokenCommand([](QWidget* Dialog) {
      QTest::keyClicks(Find<QLineEdit>(Dialog, "Edt_AccessToken"), QStringLiteral("  e2e-Token_7 "));
      Find<QPushButton>(Dialog, "BtnOK")->click();
    });
    W->close();
    FWindows.reset();
    StartProgram();
    // The restart made a new component, so the server's address and certificate authority are set
    // here, after StartProgram and before the send. Values set on the earlier component would be
    // gone.
    W->KavoLineNotify1.SetApiOrigin(Utf8ToUtf16(Server.Origin()));
    W->KavoLineNotify1.RestOperation().Client()->SetCAFile(TTestTlsServer::CAFileU());

    // The second step runs inside the first. The click on Button3 opens the browser, the second
    // step answers it, and then the first step carries on behind that click.
    TModalScript Script({[&](QWidget* Dialog) {
                           QTest::keyClicks(Find<QLineEdit>(Dialog, "Edt_imageThumbnail"),
                                            QStringLiteral("https://img.test/t.jpg"));
                           QTest::keyClicks(Find<QLineEdit>(Dialog, "Edt_imageFullsize"),
                                            QStringLiteral(" https://img.test/f.jpg "));
                           auto* Package = Find<TKvUpDown>(Dialog, "UpDown_stickerPackageId");
                           Package->setFocus();
                           // The spinners start at 0. One Up gives 1 for the package and two give
                           // 2 for the sticker, and the request body is checked for these two
                           // values. As they differ, swapped fields would be noticed.
                           QTest::keyClick(Package, Qt::Key_Up);
                           auto* Sticker = Find<TKvUpDown>(Dialog, "UpDown_stickerId");
                           Sticker->setFocus();
                           QTest::keyClick(Sticker, Qt::Key_Up);
                           QTest::keyClick(Sticker, Qt::Key_Up);
                           Find<QPushButton>(Dialog, "Button3")->click(); // the file browser
                           // The offscreen platform does not hand activation back when the browser
                           // closes, as a window manager would.
                           QApplication::setActiveWindow(Dialog);
                           QVERIFY(QTest::qWaitForWindowActive(Dialog));
                           // Alt+O is the shortcut of the "&Ok" button, and Qt delivers such a
                           // shortcut only in the active window. That is why activation is
                           // restored first.
                           QTest::keyClick(Dialog, Qt::Key_O, Qt::AltModifier);
                           // A button pressed through its shortcut fires its click a moment later,
                           // so the closing is polled for and not expected at once.
                           QTRY_VERIFY(!Dialog->isVisible());
                         },
                         [&](QWidget* Browser) {
                           // "fileNameEdit" is the object name that Qt's own file dialog gives its
                           // name field. A native system dialog would have no such child.
                           Browser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(Picture);
                           // accept() is protected in QFileDialog but public in QDialog. The cast
                           // makes it callable, and as it is virtual, the file dialog's version
                           // still runs.
                           static_cast<QDialog*>(Browser)->accept();
                         }});
    W->Button3->click();
    QVERIFY(Script.Done());
    W->Memo_Message->setPlainText(QStringLiteral("from the\ndesktop"));
    W->Btn_Send->click();

    // The request must have arrived before back() is called, since the list could still be empty
    // right after the click.
    QVERIFY(Server.WaitForRequests(1));
    const TRecordedRequest R = Server.Requests().back();
    QCOMPARE(QByteArray::fromStdString(R.RequestLine), QByteArray("POST /api/notify HTTP/1.1"));
    QCOMPARE(QByteArray::fromStdString(R.Header("Authorization")), QByteArray("Bearer e2e-Token_7"));
    QVERIFY(QByteArray::fromStdString(R.Header("Content-type")).startsWith("multipart/form-data"));
    const QByteArray Body = QByteArray::fromStdString(R.Body);
    // A text part: its head, the value as sent, then the next boundary line.
    const auto Part = [](const char* Name, const QByteArray& Value) {
      // The value is pinned from both sides, by the part's head before it and the boundary's start
      // after it. The part for stickerPackageId with "1" therefore does not match a body that
      // holds "10", as a bare search for the text would.
      return QByteArray("Content-Disposition: form-data; name=\"") + Name +
             "\"\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + Value +
             "\r\n--";
    };
    QVERIFY(Body.contains(Part("message", "from the\r\ndesktop"))); // one item: the lines joined by CR LF
    QVERIFY(Body.contains(Part("imageThumbnail", "https://img.test/t.jpg")));
    QVERIFY(Body.contains(Part("imageFullsize", "https://img.test/f.jpg"))); // trimmed
    QVERIFY(Body.contains(Part("stickerPackageId", "1")));
    QVERIFY(Body.contains(Part("stickerId", "2")));
    // The picture goes out as raw bytes, so the zero byte and 0xFF must arrive unchanged. The file
    // name is the last piece of the path, without the folder.
    QVERIFY(Body.contains("Content-Disposition: form-data; name=\"imageFile\"; filename=\"cat.png\"\r\n"
                          "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                          PictureBytes + "\r\n"));
    QCOMPARE(W->Lbl_StatusCode->text(), QStringLiteral("Status         : 200"));
  }

  // ---- optional-parameters dialog ----

  void paramsDialogSettings() {
    RunParamsCommand({[](QWidget* Dialog) {
      // The global pointer must refer to the window that the command opened, because OpenDialog1()
      // is later called through it.
      QCOMPARE(Dialog, frmOptionalParams.data());
      QCOMPARE(Dialog->windowTitle(), QStringLiteral("Request parameters Optional"));
      QCOMPARE(Dialog->size(), QSize(563, 380));
      QCOMPARE(Dialog->minimumSize(), Dialog->maximumSize());
      QVERIFY(!(Dialog->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
      QCOMPARE(Dialog->font().pixelSize(), 16);
      for (QWidget* Control : Dialog->findChildren<QWidget*>()) {
        if (Control->window() == Dialog) // not the file browser's
          QVERIFY2(Control->font().pixelSize() == 16, qPrintable(Control->objectName()));
      }
      QCOMPARE(Dialog->focusWidget(), Find<QWidget>(Dialog, "BtnOk"));
      // The "&" marks the letter that works with Alt: O confirms, C cancels and L clears. Clear
      // uses its second letter because Cancel already has C.
      const QList<std::pair<const char*, QString>> Captions = {{"BtnOk", "&Ok"},
                                                               {"BtnCancel", "&Cancel"},
                                                               {"btnClear", "C&lear"},
                                                               {"Button1", "Document"},
                                                               {"Button3", "..."}};
      for (const auto& [Name, Caption] : Captions)
        QCOMPARE(Find<QPushButton>(Dialog, Name)->text(), Caption);
      const QList<std::pair<const char*, QString>> Labels = {{"Label1", "imageThumbnail"},
                                                             {"Label2", "imageFullsize"},
                                                             {"Label3", "stickerPackageId"},
                                                             {"Label4", "stickerId"},
                                                             {"Label5", "imageFile"}};
      for (const auto& [Name, Caption] : Labels)
        QCOMPARE(Find<QLabel>(Dialog, Name)->text(), Caption);
      auto* Link = Find<QLabel>(Dialog, "Lbl_Link");
      QCOMPARE(Link->text(), QStringLiteral("Sticker List:\n") + QStr(StickerListURL));
      QCOMPARE(Link->geometry(), QRect(214, 130, 334, 52));
      QVERIFY(Link->wordWrap());
      auto* File = Find<QLineEdit>(Dialog, "Edt_imageFile");
      QCOMPARE(File->toolTip(), QStr(ImageFileHint));
      QVERIFY(File->toolTip().startsWith(QStringLiteral("\t\r\nUpload a image file")));
      QCOMPARE(File->geometry(), QRect(18, 288, 463, 27));
      QCOMPARE(Find<QWidget>(Dialog, "Button3")->geometry(), QRect(487, 288, 61, 27));
      QCOMPARE(Find<QWidget>(Dialog, "btnClear")->geometry(), QRect(18, 327, 75, 35));
      QCOMPARE(Find<QWidget>(Dialog, "Button1")->geometry(), QRect(449, 8, 99, 25));
      // Number field and arrows: 89 + 16 wide, the arrows against the field's right edge.
      auto* Package = Find<TKvUpDown>(Dialog, "UpDown_stickerPackageId");
      QCOMPARE(Package->geometry(), QRect(18, 155, 105, 27));
      QCOMPARE(Find<TKvUpDown>(Dialog, "UpDown_stickerId")->geometry(), QRect(18, 213, 105, 27));
      // The text field is a child of the spinner and not of the dialog, so its own geometry is
      // relative to the spinner. The dialog's layout is therefore checked on the spinner.
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_stickerPackageId")->parentWidget(), Package);
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_stickerPackageId")->text(), QStringLiteral("0"));
      QCOMPARE(Package->minimum(), 0);
      QCOMPARE(Package->maximum(), 100);
      QVERIFY(!Package->wrapping());
      // This call creates the browser, so it has to come before the lookup by name in the next
      // check, which could otherwise find nothing.
      QFileDialog* Browser = frmOptionalParams->OpenDialog1(); // made on first use, then kept
      QCOMPARE(Browser, Find<QFileDialog>(Dialog, "OpenDialog1"));
      QCOMPARE(frmOptionalParams->OpenDialog1(), Browser);
      QCOMPARE(Browser->nameFilters(),
               (QStringList{QStringLiteral("JPG (*.jpg)"), QStringLiteral("PNG (*.png)")}));
      QCOMPARE(Browser->selectedNameFilter(), QStringLiteral("JPG (*.jpg)"));
      QCOMPARE(Browser->defaultSuffix(), QStringLiteral("jpg"));
      // Each spinner counts as one stop together with its text field, so the fields' names are
      // missing here. Names are compared in place of pointers so that a failure prints readable
      // text.
      const QStringList Order = {"BtnOk",
                                 "BtnCancel",
                                 "Edt_imageThumbnail",
                                 "Edt_imageFullsize",
                                 "UpDown_stickerPackageId",
                                 "UpDown_stickerId",
                                 "Edt_imageFile",
                                 "Button3",
                                 "btnClear",
                                 "Button1"};
      QStringList Chain;
      for (QWidget* Stop : TabChain(Find<QWidget>(Dialog, "BtnOk")))
        Chain.append(Stop->objectName());
      QCOMPARE(Chain, Order);
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    }});
  }

  // Cancel leaves the component alone but the dialog keeps what was typed.
  void cancelKeepsTheFieldsButNotTheComponent() {
    RunParamsCommand({[](QWidget* Dialog) {
      QTest::keyClicks(Find<QLineEdit>(Dialog, "Edt_imageThumbnail"), QStringLiteral("https://x/t.jpg"));
      // Return and Escape are tried before closing, to show that neither of them confirms or
      // dismisses this dialog.
      QTest::keyClick(Find<QLineEdit>(Dialog, "Edt_imageThumbnail"), Qt::Key_Return);
      QTest::keyClick(Dialog, Qt::Key_Escape);
      QVERIFY(Dialog->isVisible());
      Dialog->close(); // the title bar's close counts as Cancel
    }});
    QVERIFY(W->KavoLineNotify1.imageThumbnail().empty());
    // A second run of the command reads the field again. Typed text outlives the closing here,
    // unlike in the access-token dialog, which is destroyed after each command.
    RunParamsCommand({[](QWidget* Dialog) {
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_imageThumbnail")->text(), QStringLiteral("https://x/t.jpg"));
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    }});
  }

  // OK copies the trimmed fields and the spinners' values, then the focus goes to the message box.
  void okCopiesTheValues() {
    // The focus is first put on another control, so the last check can pass only if the command
    // moves it to the message box.
    W->Btn_Send->setFocus();
    RunParamsCommand({[](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_imageThumbnail")->setText(QStringLiteral("  https://x/t.jpg \t"));
      Find<QLineEdit>(Dialog, "Edt_imageFullsize")->setText(QStringLiteral("https://x/f.jpg"));
      // The steps start from 0 and differ, 1 and 2, so a mix-up between the two numbers would be
      // seen.
      Find<TKvUpDown>(Dialog, "UpDown_stickerPackageId")->stepBy(1);
      Find<TKvUpDown>(Dialog, "UpDown_stickerId")->stepBy(2);
      // " /tmp/a b.jpg  " must come out as "/tmp/a b.jpg": the ends are trimmed, and the space
      // within the path stays.
      Find<QLineEdit>(Dialog, "Edt_imageFile")->setText(QStringLiteral(" /tmp/a b.jpg  "));
      Find<QPushButton>(Dialog, "BtnOk")->click();
    }});
    TKavoLineNotify& C = W->KavoLineNotify1;
    QCOMPARE(QStr(C.imageThumbnail()), QStringLiteral("https://x/t.jpg"));
    QCOMPARE(QStr(C.imageFullsize()), QStringLiteral("https://x/f.jpg"));
    QCOMPARE(C.stickerPackageId(), 1);
    QCOMPARE(C.stickerId(), 2);
    QCOMPARE(QStr(C.imageFile()), QStringLiteral("/tmp/a b.jpg"));
    QCOMPARE(W->focusWidget(), W->Memo_Message);
  }

  // The key is sent to the dialog and not to the button, so the shortcut has to work wherever the
  // focus is.
  void altOConfirms() {
    RunParamsCommand({[](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_imageFullsize")->setText(QStringLiteral("https://x/f.png"));
      QTest::keyClick(Dialog, Qt::Key_O, Qt::AltModifier);
      QTRY_VERIFY(!Dialog->isVisible());
    }});
    QCOMPARE(QStr(W->KavoLineNotify1.imageFullsize()), QStringLiteral("https://x/f.png"));
  }

  // A number field's value is its text when that is a whole number from 0 to 100, otherwise the
  // spinner's last valid value.
  void spinnerValueRule_data() {
    // Before is the spinner's value when typing starts, Typed replaces the field's text, and
    // Expected is what the component holds after confirming.
    QTest::addColumn<int>("Before");
    QTest::addColumn<QString>("Typed");
    QTest::addColumn<int>("Expected");
    QTest::newRow("in range") << 0 << "42" << 42;
    QTest::newRow("upper bound") << 0 << "100" << 100;
    QTest::newRow("lower bound") << 5 << "0" << 0;
    QTest::newRow("too big, fresh") << 0 << "250" << 0;
    QTest::newRow("too big, after 7") << 7 << "250" << 7;
    QTest::newRow("letters") << 0 << "abc" << 0;
    QTest::newRow("letters after 9") << 9 << "x9" << 9;
    QTest::newRow("negative") << 3 << "-1" << 3;
    QTest::newRow("empty") << 4 << "" << 4;
  }
  void spinnerValueRule() {
    QFETCH(int, Before);
    QFETCH(QString, Typed);
    QFETCH(int, Expected);
    RunParamsCommand({[&](QWidget* Dialog) {
      auto* Spinner = Find<TKvUpDown>(Dialog, "UpDown_stickerId");
      // Sets the last valid value, which is what the spinner falls back to when the typed text is
      // no good.
      Spinner->SetPosition(Before);
      auto* Field = Find<QLineEdit>(Dialog, "Edt_stickerId");
      Spinner->setFocus();
      Field->selectAll();
      // Backspace on the selection empties the field. The row "empty" stops there, and its 4 must
      // survive that.
      QTest::keyClick(Field, Qt::Key_Backspace);
      // Typing arrives key by key: "250" passes through "2" and "25", both of which are in range.
      // The row "too big, after 7" still expects 7, so a half-typed number must not become the
      // last valid value.
      QTest::keyClicks(Field, Typed);
      QCOMPARE(Field->text(), Typed); // the field takes any typing
      QTest::keyClick(Dialog, Qt::Key_O, Qt::AltModifier);
      QTRY_VERIFY(!Dialog->isVisible());
    }});
    QCOMPARE(W->KavoLineNotify1.stickerId(), Expected);
  }

  void arrowsStopAtTheBounds() {
    RunParamsCommand({[](QWidget* Dialog) {
      auto* Spinner = Find<TKvUpDown>(Dialog, "UpDown_stickerPackageId");
      Spinner->setFocus();
      // Down at the minimum must leave 0, with no wrap to 100 and no hidden count below zero. The
      // next Up shows this by giving 1.
      QTest::keyClick(Spinner, Qt::Key_Down);
      QCOMPARE(Spinner->Position(), 0);
      QTest::keyClick(Spinner, Qt::Key_Up);
      QCOMPARE(Spinner->Position(), 1);
      // From 99 the first Up reaches 100 and the second changes nothing.
      Spinner->SetPosition(99);
      QTest::keyClick(Spinner, Qt::Key_Up);
      QTest::keyClick(Spinner, Qt::Key_Up);
      QCOMPARE(Spinner->Position(), 100);
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_stickerPackageId")->text(), QStringLiteral("100"));
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    }});
  }

  void clearThenOkEmptiesEverything() {
    // A value is already in the component, so the 0 at the end shows that confirming overwrites it
    // and does not skip zero values.
    W->KavoLineNotify1.SetstickerId(3);
    RunParamsCommand({[](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_imageThumbnail")->setText(QStringLiteral("t"));
      Find<QLineEdit>(Dialog, "Edt_imageFullsize")->setText(QStringLiteral("f"));
      Find<TKvUpDown>(Dialog, "UpDown_stickerPackageId")->SetPosition(4);
      Find<TKvUpDown>(Dialog, "UpDown_stickerId")->SetPosition(5);
      Find<QLineEdit>(Dialog, "Edt_imageFile")->setText(QStringLiteral("/x.png"));
      // Alt+L presses "C&lear". The click comes a moment later, so the next check polls the
      // image-file field before the others are read.
      QTest::keyClick(Dialog, Qt::Key_L, Qt::AltModifier);
      QTRY_VERIFY(Find<QLineEdit>(Dialog, "Edt_imageFile")->text().isEmpty());
      // Clearing resets the fields but keeps the dialog open, and a separate OK is needed to pass
      // the empty values on to the component.
      QVERIFY(Dialog->isVisible());
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_stickerId")->text(), QStringLiteral("0"));
      QCOMPARE(Find<QLineEdit>(Dialog, "Edt_stickerPackageId")->text(), QStringLiteral("0"));
      Find<QPushButton>(Dialog, "BtnOk")->click();
    }});
    TKavoLineNotify& C = W->KavoLineNotify1;
    QVERIFY(C.imageThumbnail().empty() && C.imageFullsize().empty() && C.imageFile().empty());
    QCOMPARE(C.stickerId(), 0);
    QCOMPARE(C.stickerPackageId(), 0);
  }

  void blankImageFileGivesEmpty() {
    // An existing path makes the result meaningful. The typed blanks and tab trim to nothing, and
    // that must replace "/old.jpg" and not be ignored.
    W->KavoLineNotify1.SetimageFile(u"/old.jpg");
    RunParamsCommand({[](QWidget* Dialog) {
      Find<QLineEdit>(Dialog, "Edt_imageFile")->setText(QStringLiteral(" \t "));
      Find<QPushButton>(Dialog, "BtnOk")->click();
    }});
    QVERIFY(W->KavoLineNotify1.imageFile().empty());
  }

  // The browser puts the chosen file's full path in the field; a name without extension gets ".jpg";
  // cancelling it leaves the field as it was.
  void browsingForTheImageFile_data() {
    QTest::addColumn<QString>("Picked"); // relative to the temporary folder; empty = cancel
    QTest::addColumn<QString>("Expected");
    QTest::newRow("existing file") << "photo.png"
                                   << "photo.png";
    // No file named "picture" or "picture.jpg" is created, so this row also shows that the browser
    // accepts a name that does not exist yet.
    QTest::newRow("name without extension") << "picture"
                                            << "picture.jpg";
    QTest::newRow("cancelled") << ""
                               << "";
  }
  void browsingForTheImageFile() {
    QFETCH(QString, Picked);
    QFETCH(QString, Expected);
    QTemporaryDir Folder;
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(Folder.filePath(QStringLiteral("photo.png"))).open(QIODevice::WriteOnly);
    // Filled in while the dialog is open and compared after the command.
    QString FieldAfter;
    TModalScript Script({[&](QWidget* Dialog) {
                           Find<QLineEdit>(Dialog, "Edt_imageFile")->setText(QStringLiteral("before.jpg"));
                           Find<QPushButton>(Dialog, "Button3")->click();
                           // The click returns when the browser has closed, so the field already
                           // holds its final text here.
                           FieldAfter = Find<QLineEdit>(Dialog, "Edt_imageFile")->text();
                           Find<QPushButton>(Dialog, "BtnCancel")->click();
                         },
                         [&](QWidget* Browser) {
                           // The cast confirms that the second window really is a file dialog
                           // before it is used as one.
                           auto* FileDialog = qobject_cast<QFileDialog*>(Browser);
                           QVERIFY(FileDialog);
                           if (Picked.isEmpty()) {
                             FileDialog->reject();
                             return;
                           }
                           // Typed into the file-name field, as a user would.
                           auto* Name = FileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                           QVERIFY(Name);
                           Name->setText(Folder.filePath(Picked));
                           static_cast<QDialog*>(FileDialog)->accept(); // QFileDialog's own accept()
                         }});
    W->Button3->click();
    QVERIFY(Script.Done());
    QCOMPARE(FieldAfter, Expected.isEmpty() ? QStringLiteral("before.jpg") : Folder.filePath(Expected));
  }

  // ---- both dialogs ----

  // Each dialog's whole frame is centred on the main window's whole frame, on its first showing and
  // on later ones, also after the main window has moved. A title and a close button only.
  void dialogsOpenCentredOnTheMainWindow_data() {
    QTest::addColumn<bool>("TokenDialog");
    QTest::newRow("access token") << true;
    QTest::newRow("optional parameters") << false;
  }
  void dialogsOpenCentredOnTheMainWindow() {
    QFETCH(bool, TokenDialog);
    int Showing = 0;
    // The first two rounds leave the main window in place, to compare a first showing with a later
    // one. The third moves it by 37 and 23 pixels, so a remembered position would no longer be
    // centred.
    for (const QPoint Shift : {QPoint(0, 0), QPoint(0, 0), QPoint(37, 23)}) {
      ++Showing;
      W->move(W->pos() + Shift);
      if (QGuiApplication::platformName() == u"xcb")
        QTest::qWait(300);
      // These are filled inside the step because the dialog's frame and properties have to be read
      // while it is on screen. They are compared after it has closed.
      QRect Owner;
      Qt::WindowFlags Flags;
      QString MotifHints;
      QRect Frame;
      TModalScript Script({[&](QWidget* Dialog) {
        // A window manager frames and places a window a moment after it is shown.
        if (QGuiApplication::platformName() == u"xcb") {
          // A top margin above 0 means that the window manager has added the title bar. Until then
          // frameGeometry() would give the size without a frame.
          QVERIFY(QTest::qWaitFor([&] { return Dialog->windowHandle()->frameMargins().top() > 0; }, 3000));
          QTest::qWait(200);
        }
        Frame = Dialog->frameGeometry();
        // Read together with the dialog's frame, so both rectangles belong to the same moment.
        Owner = W->frameGeometry();
        Flags = Dialog->windowFlags();
        MotifHints = WindowProperty(Dialog, "_MOTIF_WM_HINTS");
        Find<QPushButton>(Dialog, "BtnCancel")->click();
      }});
      (TokenDialog ? W->Button2 : W->Button3)->click();
      QVERIFY(Script.Done());
      // Within 3 pixels: before its first showing the dialog's frame is estimated from the main window's,
      // whose bottom edge (a resize handle) a dialog of fixed size may lack.
      QVERIFY2(std::abs(Frame.center().x() - Owner.center().x()) <= 3 &&
                   std::abs(Frame.center().y() - Owner.center().y()) <= 3,
               qPrintable(QStringLiteral("showing %1: dialog %2x%3 at %4,%5, main window %6x%7 at %8,%9")
                              .arg(Showing)
                              .arg(Frame.width())
                              .arg(Frame.height())
                              .arg(Frame.x())
                              .arg(Frame.y())
                              .arg(Owner.width())
                              .arg(Owner.height())
                              .arg(Owner.x())
                              .arg(Owner.y())));
      // The toolkit adds the system-menu hint to any window with a close button.
      QCOMPARE(Flags, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowSystemMenuHint);
      // Under X11 the window manager reads them as Motif hints: functions move, resize and close, and a
      // border and a title; neither minimise nor maximise.
      if (QGuiApplication::platformName() == u"xcb")
        QCOMPARE(MotifHints, QStringLiteral("0x3, 0x26, 0x1e, 0x0, 0x0"));
    }
  }

  // The spinners are drawn as tall as the text fields (27 pixels), and the file browser opens
  // large enough to show its side bar and the file list's columns.
  void spinnersMatchTheFieldsAndTheBrowserFits() {
    RunParamsCommand({[](QWidget* Dialog) {
                        // The picture covers the whole dialog, so the geometry of its direct
                        // children can be used as pixel positions in it.
                        const QImage Image = Dialog->grab().toImage();
                        // A pixel close to the corner, where no control lies, gives the background
                        // colour that painted rows are told apart from.
                        const QColor Face = Image.pixelColor(4, 4);
                        // Looks down one pixel column, 20 to the right of the control's left edge,
                        // from 4 rows above it to 4 below. The first and last rows both count: for
                        // a control at y 155 and 27 high, rows 155 to 181 give 181 - 155 + 1 = 27.
                        auto Drawn = [&](QWidget* Control) {
                          const QRect R = Control->geometry();
                          const auto [First, Last] =
                              PaintedRows(Image, R.left() + 20, R.top() - 4, R.bottom() + 4, Face);
                          return Last - First + 1;
                        };
                        QCOMPARE(Drawn(Find<QWidget>(Dialog, "Edt_imageThumbnail")), 27);
                        QCOMPARE(Drawn(Find<QWidget>(Dialog, "UpDown_stickerPackageId")), 27);
                        QCOMPARE(Drawn(Find<QWidget>(Dialog, "UpDown_stickerId")), 27);
                        // The second step closes the browser within this click, and only then is
                        // Cancel pressed.
                        Find<QPushButton>(Dialog, "Button3")->click();
                        Find<QPushButton>(Dialog, "BtnCancel")->click();
                      },
                      [](QWidget* Browser) {
                        // "treeView" and "sidebar" are the object names used in Qt's own file
                        // dialog, for the detailed list and the column of places.
                        auto* List = Browser->findChild<QTreeView*>(QStringLiteral("treeView"));
                        auto* Side = Browser->findChild<QListView*>(QStringLiteral("sidebar"));
                        QVERIFY(List && Side && List->isVisible() && Side->isVisible());
                        // The header's length is the sum of the column widths. If it fits the
                        // viewport, the columns are visible without scrolling sideways.
                        QVERIFY2(List->header()->length() <= List->viewport()->width(),
                                 qPrintable(QStringLiteral("columns %1, list %2")
                                                .arg(List->header()->length())
                                                .arg(List->viewport()->width())));
                        // The size hint is the width that the entries ask for, so a side bar at
                        // least that wide does not cut their names off.
                        QVERIFY(Side->viewport()->width() >= Side->sizeHintForColumn(0));
                        static_cast<QDialog*>(Browser)->reject();
                      }});
  }

  void stickerListLinkAndDocumentButtonOpenPages() {
    TFakeBrowser Browser;
    RunParamsCommand({[&](QWidget* Dialog) {
      auto* Link = Find<TKvLinkLabel>(Dialog, "Lbl_Link");
      CheckLinkLook(Link);
      QTest::mouseClick(Link, Qt::LeftButton);
      // Waits for the first page to be recorded before the second is requested, which settles the
      // order in the final comparison.
      QTRY_COMPARE(Browser.Opened().size(), 1);
      Find<QPushButton>(Dialog, "Button1")->click();
      Find<QPushButton>(Dialog, "BtnCancel")->click();
    }});
    // The complete list is compared, so an address opened twice or in the wrong order fails as
    // well.
    QTRY_COMPARE(Browser.Opened(), (QStringList{QStr(StickerListURL), QStr(ApiDocumentURL)}));
  }
};

// The class carries Q_OBJECT inside a .cpp file, so its moc output has to be included here, after
// the class definition, or the meta-object code would not be built.
KV_APP_TEST_MAIN(DialogTests)
#include "DialogTests.moc"
