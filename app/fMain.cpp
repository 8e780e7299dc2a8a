#include "fMain.h"

#include "KvApplication.h"
#include "KvConfig.h"
#include "KvIcons.h"
#include "KvIniFile.h"
#include "KvOSUtils.h"
#include "KvStorePlace.h"
#include "KvServiceStore.h"
#include "fConfigTAccessToken.h"
#include "fOutbox.h"
#include "frmOptionalPrams.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QWindow>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <exception>

namespace kv {

QPointer<TForm2> Form2;
std::filesystem::path TForm2::FTokenStoreFolder;

namespace {
const QString CreditLine =
    QStringLiteral("KvLineNotify: a demonstration host for the TKavoLineNotify component");

// One text box per page, filling it.
QPlainTextEdit* AddMemoPage(QTabWidget* Pages, QWidget*& Page, const QString& PageName,
                            const QString& Caption, const QString& MemoName) {
  Page = new QWidget(Pages);
  Page->setObjectName(PageName);
  auto* Memo = new QPlainTextEdit(Page);
  Memo->setObjectName(MemoName);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setTabChangesFocus(true);
  auto* Layout = new QVBoxLayout(Page);
  Layout->setContentsMargins(0, 0, 0, 0);
  Layout->addWidget(Memo);
  Pages->addTab(Page, Caption);
  return Memo;
}

// The lines of a list, one per line of a text box; line breaks inside an item become lines too.
QString LinesOf(const TStringList& List) {
  QStringList Lines;
  for (const std::u16string& Item : List) {
    QString Line = QStr(Item);
    Line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Line.replace(u'\r', u'\n');
    Lines.append(Line);
  }
  return Lines.join(u'\n');
}
} // namespace

TForm2::TForm2(QWidget* Parent)
    : QWidget(Parent), FExchange(std::make_unique<TKvExchangeThread>()),
      KavoLineNotify1(FExchange->Worker().Notify()) {
  setObjectName(QStringLiteral("Form2"));
  FBaseTitle = QStringLiteral("LINE Nofity Component.    (C++20 compilers with Qt 6 Widgets)");
  setWindowTitle(FBaseTitle);
  setFont(WindowFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(MainClientSize);
  FitToScreen();
  FAnchors = new TAnchorHelper(this, MainClientSize);

  // Created in the members' order, so later controls lie above earlier ones.
  Btn_Send = NewButton(QStringLiteral("&SEND>>"), QStringLiteral("Btn_Send"), this);
  FAnchors->Place(Btn_Send, 667, 266, 175, 35, akRight | akBottom);

  Button2 = NewButton(QStringLiteral("&Authorization config..."), QStringLiteral("Button2"), this);
  FAnchors->Place(Button2, 667, 8, 175, 35, akTop | akRight);

  CreateOutcomePages();

  CreateMessageArea();

  Button3 = NewButton(QStringLiteral("Request (&Optional)"), QStringLiteral("Button3"), this);
  FAnchors->Place(Button3, 667, 55, 175, 35, akTop | akRight);

  Label2 = new TKvLinkLabel(QStringLiteral("Limitations are identical to Business Connect API\nref. ") +
                                QStr(ApiReferenceURL),
                            this);
  Label2->setObjectName(QStringLiteral("Label2"));
  // A face wider than Tahoma may need a little more room for the address; it stays clear of Button2.
  FAnchors->Place(Label2, 62, 20, std::max(570, Label2->sizeHint().width()), 38);

  CreateStatusItems();

  Button1 = NewButton(QStringLiteral("Validate Access Token"), QStringLiteral("Button1"), this);
  FAnchors->Place(Button1, 8, 270, 193, 35);

  // Keyboard order: Btn_Send, Memo_Message, Button2, PageControl1 (then the text box of its page),
  // Button3, Button1. Creation order gives all but the message box's place.
  setTabOrder(Btn_Send, Memo_Message);
  setTabOrder(Memo_Message, Button2);
  // Cancel, while it shows, comes last.
  setTabOrder(Button1, Btn_Cancel);

  ConnectHandlers();

  FormCreate();
}

// The exchange thread goes last: a running exchange is cancelled and waited for.
TForm2::~TForm2() = default;

// The message box with its caption, and the bell beside the title.
void TForm2::CreateMessageArea() {
  Memo_Message = new QPlainTextEdit(this);
  Memo_Message->setObjectName(QStringLiteral("Memo_Message"));
  Memo_Message->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo_Message->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo_Message->setTabChangesFocus(true);
  FAnchors->Place(Memo_Message, 8, 123, 834, 137, AllAnchors);

  Label1 = NewLabel(QStringLiteral("Message (max 1000):"), QStringLiteral("Label1"), this);
  Label1->setBuddy(Memo_Message);
  TAnchorHelper::PlaceAutoSize(Label1, 8, 101);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setPixmap(BellPicture(48));
  TAnchorHelper::PlaceAutoSize(Image1, 8, 8);
}

void TForm2::CreateOutcomePages() {
  // Docked to the bottom above the status bar: full width, fixed height.
  PageControl1 = new TKvPageControl(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  FAnchors->Place(PageControl1, 0, MainClientSize.height() - 19 - 214, MainClientSize.width(), 214,
                  akLeft | akRight | akBottom);
  Memo1 = AddMemoPage(PageControl1, TabSheet1, QStringLiteral("TabSheet1"), QStringLiteral("Response header"),
                      QStringLiteral("Memo1"));
  Memo2 = AddMemoPage(PageControl1, TabSheet2, QStringLiteral("TabSheet2"),
                      QStringLiteral("Response content"), QStringLiteral("Memo2"));
  TabSheet3 = new QWidget(PageControl1);
  TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
  PageControl1->addTab(TabSheet3, QStringLiteral("Request status"));
  Lbl_StatusCode = NewLabel(QStringLiteral("StautsCode"), QStringLiteral("Lbl_StatusCode"), TabSheet3);
  TAnchorHelper::PlaceAutoSize(Lbl_StatusCode, 26, 24);
  Lbl_StatusText = NewLabel(QStringLiteral("StautsText"), QStringLiteral("Lbl_StatusText"), TabSheet3);
  TAnchorHelper::PlaceAutoSize(Lbl_StatusText, 26, 59);
  PageControl1->setCurrentIndex(0);
}

void TForm2::ConnectHandlers() {
  connect(Btn_Send, &QPushButton::clicked, this, Guarded(this, &TForm2::Btn_SendClick));
  connect(Button1, &QPushButton::clicked, this, Guarded(this, &TForm2::Button1Click));
  connect(Button2, &QPushButton::clicked, this, Guarded(this, &TForm2::Button2Click));
  connect(Button3, &QPushButton::clicked, this, Guarded(this, &TForm2::Button3Click));
  connect(Label2, &TKvLinkLabel::Click, this, Guarded(this, &TForm2::Label2Click));
  connect(Label2, &TKvLinkLabel::MouseMove, this, Guarded(this, &TForm2::Label2MouseMove));
  connect(Label2, &TKvLinkLabel::MouseLeave, this, Guarded(this, &TForm2::Label2MouseLeave));
  connect(Btn_Cancel, &QPushButton::clicked, this, Guarded(this, &TForm2::Btn_CancelClick));
  connect(FCancelKey, &QShortcut::activated, this, Guarded(this, &TForm2::Btn_CancelClick));
  connect(FOutboxCount, &TKvLinkLabel::Click, this, Guarded(this, &TForm2::OutboxCountClick));
  connect(FOutboxCount, &TKvLinkLabel::MouseMove, FOutboxCount, &TKvLinkLabel::ShowHoverLook);
  connect(FOutboxCount, &TKvLinkLabel::MouseLeave, FOutboxCount, &TKvLinkLabel::ShowRestingLook);
  connect(FOutboxKey, &QShortcut::activated, this, Guarded(this, &TForm2::OutboxCountClick));

  // The worker's components report on its thread; the window hears of it through its own queue,
  // in the order the worker raised it: outcome (and progress) first, the exchange's end last.
  TKvExchangeWorker& Worker = FExchange->Worker();
  connect(&Worker, &TKvExchangeWorker::Outcome, this, &TForm2::TakeOutcome, Qt::QueuedConnection);
  connect(&Worker, &TKvExchangeWorker::Finished, this, &TForm2::TakeEnding, Qt::QueuedConnection);
  connect(&Worker, &TKvExchangeWorker::Flushed, this, &TForm2::TakeFlushReport, Qt::QueuedConnection);
  connect(
      &Worker, &TKvExchangeWorker::Progress, this,
      [this](quint64 Sent, quint64 ToSend, quint64 Received) {
        KavoLineNotify1Progress(&KavoLineNotify1, Sent, ToSend, Received, 0);
      },
      Qt::QueuedConnection);
}

// How many notifications wait in the outbox, at the bar's left end, shown only when any do; a click
// on it, or Ctrl+O, opens the outbox window.
void TForm2::CreateOutboxItems(TAnchorHelper* BarAnchors) {
  FOutboxCount = new TKvLinkLabel(QString(), StatusBar1);
  FOutboxCount->setObjectName(QStringLiteral("StatusBar1Outbox"));
  FOutboxCount->setToolTip(QStringLiteral("Show the outbox (Ctrl+O)"));
  FOutboxCount->hide();
  BarAnchors->Place(FOutboxCount, 8, 0, OutboxCountRight - 8, 19, akLeft | akTop);
  FOutboxKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), this);
}

// Made once something waits, to send it when the machine is online again: a window with an empty
// outbox opens no socket for the kernel's announcements.
void TForm2::WatchNetwork() {
  if (FNetworkWatch)
    return;
  FNetworkWatch = new TKvNetworkWatch(this);
  FNetworkWatch->SetOnReturn(Guarded(this, &TForm2::NetworkReturned));
}

void TForm2::CreateStatusItems() {
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  FAnchors->Place(StatusBar1, 0, MainClientSize.height() - 19, MainClientSize.width(), 19,
                  akLeft | akRight | akBottom);
  // One panel across the whole bar. It is placed by hand: the bar's own layout keeps a margin above its
  // items that would cut the text in a bar 19 pixels high.
  FCredit = NewLabel(CreditLine, QStringLiteral("StatusBar1Panel"), StatusBar1);
  FCredit->setAlignment(Qt::AlignCenter);
  auto* BarAnchors = new TAnchorHelper(StatusBar1, QSize(MainClientSize.width(), 19));
  BarAnchors->Place(FCredit, 0, 0, MainClientSize.width(), 19, AllAnchors);
  // In the credit's place while an exchange runs: Cancel at the right; left of it the upload's
  // progress while the request goes out, and a busy indicator with the seconds waited while the
  // server has it.
  Btn_Cancel = NewButton(QStringLiteral("Cancel"), QStringLiteral("Btn_Cancel"), StatusBar1);
  Btn_Cancel->hide();
  const int CancelWidth = std::max(75, Btn_Cancel->sizeHint().width() + 16);
  const int CancelLeft = MainClientSize.width() - 8 - CancelWidth;
  BarAnchors->Place(Btn_Cancel, CancelLeft, 0, CancelWidth, 19, akTop | akRight);
  ProgressBar1 = new QProgressBar(StatusBar1);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();
  BarAnchors->Place(ProgressBar1, CancelLeft - 8 - 250, 3, 250, 13, akTop | akRight);
  FBusyIndicator = new QProgressBar(StatusBar1);
  FBusyIndicator->setObjectName(QStringLiteral("BusyIndicator"));
  FBusyIndicator->setTextVisible(false);
  FBusyIndicator->setRange(0, 0); // no figure to show: the bar moves to say that the exchange lives
  FBusyIndicator->hide();
  BarAnchors->Place(FBusyIndicator, CancelLeft - 8 - 250, 3, 250, 13, akTop | akRight);
  CreateOutboxItems(BarAnchors);
  // Right of the outbox's count, which may show at the same time.
  FWaiting = NewLabel(QString(), QStringLiteral("StatusBar1Waiting"), StatusBar1);
  FWaiting->hide();
  BarAnchors->Place(FWaiting, OutboxCountRight + 8, 0, CancelLeft - 8 - 250 - 16 - OutboxCountRight, 19,
                    akLeft | akTop | akRight);
  FCancelKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  FCancelKey->setEnabled(false);
  FBusyTimer = new QTimer(this);
  // A coarse timer may fire a little early, before the look is due.
  FBusyTimer->setTimerType(Qt::PreciseTimer);
  connect(FBusyTimer, &QTimer::timeout, this, &TForm2::ShowBusyLook);
}

void TForm2::FitToScreen() {
  const QScreen* Screen = screen();
  if (!Screen)
    return;
  // Until the window is shown its frame is unknown; a title bar and thin edges are the usual one.
  QMargins Frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  if (Frame.isNull())
    Frame = QMargins(4, 32, 4, 4);
  const QSize Room = Screen->availableGeometry().size().shrunkBy(Frame);
  // Smaller than its design, the tab control would cover the message box and the buttons the link;
  // but a window larger than the screen cannot even be reached to be moved.
  setMinimumSize(MainClientSize.boundedTo(Room));
  if (width() > Room.width() || height() > Room.height())
    resize(size().boundedTo(Room));
}

void TForm2::ConfigureComponents(
    const std::function<void(TKavoLineNotify&, TKavoLineMessaging&)>& Configure) {
  if (FBusy)
    throw Exception(u"The components cannot be changed while an exchange runs.");
  Configure(FExchange->Worker().Notify(), FExchange->Worker().Messaging());
}

void TForm2::SetTokenStoreFolder(const std::filesystem::path& Folder) {
  FTokenStoreFolder = Folder;
}

std::filesystem::path TForm2::TokenStoreFile() {
  if (FTokenStoreFolder.empty())
    return TokenStorePath();
  return FTokenStoreFolder / TokenStoreFileName;
}

void TForm2::FormCreate() {
  Memo1->clear();
  Memo2->clear();
}

void TForm2::FormShow() {
  LoadAccessToken();
}

void TForm2::FormClose() {
  if (frmOptionalParams) {
    frmOptionalParams->close();
    frmOptionalParams = nullptr;
  }
}

void TForm2::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  if (Event->spontaneous() || FShown)
    return;
  FShown = true;
  FitToScreen();
  if (const QScreen* Screen = screen()) {
    // Centred, and wholly on the screen's free area where it fits; the title bar first of all, or the
    // window could not be moved. The position is the frame's.
    const QRect Available = Screen->availableGeometry();
    const QMargins Frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QSize Outer = size().grownBy(Frame);
    QPoint Place = Available.center() - QRect(QPoint(), Outer).center();
    Place.setX(std::max(std::min(Place.x(), Available.right() + 1 - Outer.width()), Available.left()));
    Place.setY(std::max(std::min(Place.y(), Available.bottom() + 1 - Outer.height()), Available.top()));
    move(Place);
  }
  Btn_Send->setFocus();
  try {
    FormShow();
    // What waited from an earlier run, or from kvnotify, goes out now that the tokens are known.
    FlushOutbox();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TForm2::closeEvent(QCloseEvent* Event) {
  // A window closed in the middle of an exchange does not wait for it: the exchange ends at its next
  // progress report, quietly.
  if (FBusy || FFlushing)
    FExchange->Worker().RequestCancel();
  try {
    FormClose();
  } catch (...) {
    HandleException(std::current_exception());
  }
  QWidget::closeEvent(Event);
}

void TForm2::LoadAccessToken() {
  KavoLineNotify1.SetAccess_Token(ReadStoredToken(TokenStoreFile()));
  const TKvServiceSettings Settings = ReadServiceSettings(TokenStoreFile());
  // A relay's address replaces the built-in one; without one the component keeps the address it has.
  if (!Settings.NotifyOrigin.empty())
    KavoLineNotify1.SetApiOrigin(Settings.NotifyOrigin);
  ApplyServiceSettings(Settings);
}

void TForm2::ApplyServiceSettings(const TKvServiceSettings& Settings) {
  FSettings = Settings;
  FService = Settings.Service;
  TKavoLineMessaging& Messaging = FExchange->Worker().Messaging();
  Messaging.SetAccess_Token(Settings.ChannelToken);
  Messaging.SetTo(Settings.Recipient);
  ShowServiceInUse();
}

void TForm2::ShowServiceInUse() {
  const bool Push = FService == TKvService::Messaging;
  setWindowTitle(Push ? FBaseTitle + QStringLiteral(" - Messaging API push") : FBaseTitle);
  // Also where the eye falls after a send, for a desktop that shows no title bar.
  SayInStatusBar(Push ? QStringLiteral("Sends through the Messaging API: a push to ") +
                            QStr(FSettings.Recipient)
                      : CreditLine);
}

void TForm2::Btn_SendClick() {
  TStringList& Text = KavoLineNotify1.Text();
  Text.Clear();
  QString Message = Memo_Message->toPlainText();
  Message.replace(QChar::LineSeparator, u'\n');
  // A push's text breaks its lines with LF alone, as the Messaging API's own clients do.
  TStringList& PushText = FExchange->Worker().Messaging().Text();
  PushText.Clear();
  PushText.Add(U16(Message));
  Message.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  Text.Add(U16(Message));
  RunExchange(TKvExchangeKind::Send);
}

void TForm2::Button1Click() {
  RunExchange(TKvExchangeKind::Validate);
}

void TForm2::RunExchange(TKvExchangeKind Kind) {
  const QPointer<QWidget> Focus = QApplication::focusWidget();
  const QPointer<TForm2> Self(this);
  FKind = Kind;
  FEnding.reset();
  SetBusy(true);
  FExchange->Post(FService, Kind);
  // The outcome is shown before the command returns, as it was when the exchange ran right here;
  // meanwhile the window paints, runs its timers and takes Cancel.
  QEventLoop Loop;
  FExchangeLoop = &Loop;
  Loop.exec();
  if (!Self)
    return;
  FExchangeLoop = nullptr;
  SetBusy(false);
  if (!FEnding) {
    // The program is ending with the exchange still running: it is cancelled, and the window's end
    // waits for it.
    FExchange->Worker().RequestCancel();
    return;
  }
  if (Focus && Focus->isEnabled() && isActiveWindow())
    Focus->setFocus();
  const TKvEnding Ending = *FEnding;
  const bool Send = Kind == TKvExchangeKind::Send;
  if (Ending.Cancelled) {
    // Once the whole request is out, the service may have taken it before the cancel.
    SayInStatusBar(Send && Ending.RequestSent ? QStringLiteral("Cancelled: the server may have received it.")
                                              : QStringLiteral("Cancelled: nothing was sent."));
    return;
  }
  if (Ending.Failure) {
    QString Cause = ExceptionCauses(Ending.Failure).section(u'\n', 0, 0);
    if (Cause.isEmpty())
      Cause = QStringLiteral("the exchange failed");
    SayInStatusBar((Send ? QStringLiteral("Not sent: ") : QStringLiteral("Not checked: ")) + Cause +
                   (Ending.KeptId.empty() ? QString() : QStringLiteral(" It waits in the outbox.")));
    if (Ending.KeptId.empty() && Ending.NotKept.empty())
      std::rethrow_exception(Ending.Failure);
    ShowWaiting(TKvExchangeWorker::CountWaiting());
    HandleException(
        Ending.Failure,
        Ending.KeptId.empty()
            ? QStringLiteral("It could not be kept in the outbox: ") + QStr(Ending.NotKept)
            : QStringLiteral("The notification waits in the outbox as ") +
                  QString::fromStdString(Ending.KeptId) +
                  QStringLiteral(": it is sent when the program starts next, or with kvnotify flush."));
  }
}

void TForm2::FlushOutbox() {
  if (FBusy || FFlushing)
    return;
  const size_t Count = TKvExchangeWorker::CountWaiting();
  ShowWaiting(Count);
  if (Count == 0)
    return;
  SetFlushing(true);
  FExchange->PostFlush(KavoLineNotify1.Access_Token(), FSettings.ChannelToken);
}

void TForm2::NetworkReturned() {
  // During an exchange the outbox waits for its end rather than for the next return of the network.
  if (FBusy) {
    FFlushWhenIdle = true;
    return;
  }
  FlushOutbox();
}

void TForm2::SetFlushing(bool Flushing) {
  FFlushing = Flushing;
  if (FOutboxWindow)
    FOutboxWindow->SetSending(FBusy || FFlushing);
  if (FBusy) // the exchange's own look has the status bar, and its Cancel ends the flush too
    return;
  FCancelKey->setEnabled(Flushing);
  if (Flushing) {
    // A flush that is over at once changes nothing in the bar.
    QTimer::singleShot(BusyLookDelayMs, this, &TForm2::ShowFlushLook);
    return;
  }
  ShowActivityItems(false);
}

void TForm2::ShowFlushLook() {
  if (!FFlushing || FBusy)
    return;
  FWaiting->setText(QStringLiteral("Sending what waits in the outbox..."));
  ShowActivityItems(true);
}

void TForm2::ShowActivityItems(bool Shown) {
  for (QWidget* Item : {static_cast<QWidget*>(Btn_Cancel), static_cast<QWidget*>(FBusyIndicator),
                        static_cast<QWidget*>(FWaiting)})
    Item->setVisible(Shown);
  FCredit->setVisible(!Shown);
}

void TForm2::OutboxCountClick() {
  if (!FOutboxWindow) {
    FOutboxWindow = new TfrmOutbox(this, TOutbox::DefaultDir());
    FOutboxWindow->SetOnSendNow(Guarded(this, &TForm2::FlushOutbox));
    FOutboxWindow->SetOnChange([this] { ShowWaiting(TKvExchangeWorker::CountWaiting()); });
  }
  FOutboxWindow->SetSending(FBusy || FFlushing);
  FOutboxWindow->Refresh();
  FOutboxWindow->show();
  FOutboxWindow->raise();
  FOutboxWindow->activateWindow();
}

void TForm2::TakeFlushReport(const TKvFlushReport& Report) {
  SetFlushing(false);
  ShowWaiting(Report.Waiting);
  if (FBusy)
    return;
  if (Report.Cancelled)
    SayInStatusBar(
        QStringLiteral("Cancelled: %1 notification(s) still wait in the outbox.").arg(Report.Waiting));
  else if (Report.Delivered > 0)
    SayInStatusBar(
        QStringLiteral("Sent %1 notification(s) that waited in the outbox.").arg(Report.Delivered));
  else if (Report.Waiting > 0 && !Report.Why.empty())
    SayInStatusBar(QStringLiteral("The outbox still waits: ") + QStr(Report.Why));
}

void TForm2::ShowWaiting(size_t Count) {
  FOutboxCount->setText(QStringLiteral("%1 waiting").arg(Count));
  FOutboxCount->setVisible(Count > 0);
  if (Count > 0)
    WatchNetwork();
  FitStatusLine();
  if (FOutboxWindow && FOutboxWindow->isVisible())
    FOutboxWindow->Refresh();
}

void TForm2::TakeEnding(const TKvEnding& Ending) {
  FEnding = Ending;
  if (FExchangeLoop)
    FExchangeLoop->quit();
}

void TForm2::SetBusy(bool Busy) {
  FBusy = Busy;
  if (FOutboxWindow)
    FOutboxWindow->SetSending(FBusy || FFlushing);
  for (QWidget* Command : {static_cast<QWidget*>(Btn_Send), static_cast<QWidget*>(Button1),
                           static_cast<QWidget*>(Button2), static_cast<QWidget*>(Button3)})
    Command->setEnabled(!Busy);
  FCancelKey->setEnabled(Busy);
  FBusyShown = false;
  FUploading = false;
  FWaitingSince = 0;
  FExchangeClock.start();
  if (Busy) {
    // First when the look is due, then often enough to count the seconds.
    FBusyTimer->start(BusyLookDelayMs);
    return;
  }
  FBusyTimer->stop();
  ProgressBar1->hide();
  ShowActivityItems(false);
  SetFlushing(FFlushing); // a flush posted meanwhile shows again
  if (FFlushWhenIdle) {
    FFlushWhenIdle = false;
    QTimer::singleShot(0, this, Guarded(this, &TForm2::FlushOutbox));
  }
}

void TForm2::ShowBusyLook() {
  if (!FBusy)
    return;
  const qint64 Now = FExchangeClock.elapsed();
  // A quick exchange is over before anything would be seen: the status bar changes only for one that
  // takes a noticeable time.
  if (!FBusyShown && Now < BusyLookDelayMs)
    return;
  if (!FBusyShown) {
    FBusyShown = true;
    FCredit->hide();
    Btn_Cancel->show();
    FBusyTimer->setInterval(BusyTickMs);
  }
  // While the request goes out its bytes are counted; once the server has it, nothing can be counted,
  // and the bar says how long the server has been silent instead.
  ProgressBar1->setVisible(FUploading);
  FBusyIndicator->setVisible(!FUploading);
  FWaiting->setVisible(!FUploading);
  FWaiting->setText(QStringLiteral("Waiting for the server... %1 s").arg((Now - FWaitingSince) / 1000));
}

void TForm2::Btn_CancelClick() {
  if (FBusy || FFlushing)
    FExchange->Worker().RequestCancel();
}

void TForm2::KavoLineNotify1Progress(TObject*, uint64_t Sent, uint64_t ToSend, uint64_t, uint64_t) {
  if (!FBusy)
    return;
  FWaitingSince = FExchangeClock.elapsed();
  FUploading = ToSend > 0 && Sent < ToSend;
  if (ToSend > 0) {
    // The bar counts bytes while the total fits its range, and larger units beyond.
    const uint64_t Unit = ToSend / INT_MAX + 1;
    ProgressBar1->setRange(0, static_cast<int>(ToSend / Unit));
    ProgressBar1->setValue(static_cast<int>(std::min(Sent, ToSend) / Unit));
  }
  ShowBusyLook();
}

void TForm2::Button2Click() {
  if (!frmConfigAccesToken)
    frmConfigAccesToken = new TfrmConfigAccesToken(this);
  // The dialog is made anew for every command: it goes when this command ends, whatever happens, and
  // frmConfigAccesToken, which tracks it, becomes empty then.
  std::unique_ptr<TfrmConfigAccesToken> Dialog(frmConfigAccesToken.data());

  Dialog->Edt_AccessToken->setText(QStr(KavoLineNotify1.Access_Token()));
  Dialog->ShowSettings(FSettings);
  if (Dialog->exec() != QDialog::Accepted)
    return;
  const std::filesystem::path Store = TokenStoreFile();
  const std::u16string Token = Trim(U16(Dialog->Edt_AccessToken->text()));
  const TKvServiceSettings Settings = Dialog->Settings();
  const bool SettingsChanged = !(Settings == FSettings);
  // The token and the service are in use before the store is written, so a failed write still
  // leaves them working.
  KavoLineNotify1.SetAccess_Token(Token);
  if (Settings.NotifyOrigin != FSettings.NotifyOrigin)
    KavoLineNotify1.SetApiOrigin(Settings.NotifyOrigin.empty() ? DefaultNotifyOrigin()
                                                               : Settings.NotifyOrigin);
  ApplyServiceSettings(Settings);
  CreateTokenStoreFolder(Store);
  WriteStoredToken(Store, Token);
  // A store that never had a choice made keeps reading as it always has.
  if (SettingsChanged)
    WriteServiceSettings(Store, Settings);
}

void TForm2::Button3Click() {
  if (!frmOptionalParams)
    frmOptionalParams = new TfrmOptionalParams(this);
  TfrmOptionalParams& Dialog = *frmOptionalParams;
  if (Dialog.exec() != QDialog::Accepted)
    return;
  KavoLineNotify1.SetimageThumbnail(Trim(U16(Dialog.Edt_imageThumbnail->text())));
  KavoLineNotify1.SetimageFullsize(Trim(U16(Dialog.Edt_imageFullsize->text())));
  KavoLineNotify1.SetstickerId(Dialog.UpDown_stickerId->Position());
  KavoLineNotify1.SetstickerPackageId(Dialog.UpDown_stickerPackageId->Position());
  KavoLineNotify1.SetimageFile(Trim(U16(Dialog.Edt_imageFile->text())));
  // The messaging component takes the same parts; it refuses an image file, saying why, when it sends.
  TKavoLineMessaging& Messaging = FExchange->Worker().Messaging();
  Messaging.SetimageThumbnail(KavoLineNotify1.imageThumbnail());
  Messaging.SetimageFullsize(KavoLineNotify1.imageFullsize());
  Messaging.SetstickerId(KavoLineNotify1.stickerId());
  Messaging.SetstickerPackageId(KavoLineNotify1.stickerPackageId());
  Messaging.SetimageFile(KavoLineNotify1.imageFile());
  if (Memo_Message->isEnabled() && Memo_Message->isVisible())
    Memo_Message->setFocus();
}

void TForm2::Label2Click() {
  OpenInShell(ApiReferenceURL);
}

void TForm2::Label2MouseMove() {
  Label2->ShowHoverLook();
}

void TForm2::Label2MouseLeave() {
  Label2->ShowRestingLook();
}

void TForm2::ShowOutcome(int StatusCode, const std::u16string& StatusText, const TStringList& ResponseHeader,
                         const TStringList& ResponseContent) {
  Lbl_StatusCode->setText(QStringLiteral("Status         : ") + QString::number(StatusCode));
  Lbl_StatusCode->adjustSize();
  Lbl_StatusText->setText(QStringLiteral("Description  : ") + QStr(StatusText));
  Lbl_StatusText->adjustSize();
  Memo1->setPlainText(LinesOf(ResponseHeader));
  Memo2->setPlainText(LinesOf(ResponseContent));
}

void TForm2::SayInStatusBar(const QString& Line) {
  FCredit->setText(Line);
  FitStatusLine();
}

void TForm2::FitStatusLine() {
  // Clear of the outbox's count, and centred where it fits; a longer line keeps its beginning, which
  // says what happened, and shows whole in its tool tip.
  const int Clear = FOutboxCount->isHidden() ? 0 : OutboxCountRight + 8;
  const int Room = StatusBar1->width() - 2 * Clear;
  const bool Fits = FCredit->fontMetrics().horizontalAdvance(FCredit->text()) <= Room;
  FCredit->setContentsMargins(Clear, 0, Fits ? Clear : 0, 0);
  FCredit->setAlignment(Fits ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
  FCredit->setToolTip(Fits ? QString() : FCredit->text());
}

void TForm2::TakeOutcome(const TKvOutcome& Outcome) {
  TStringList Header = Outcome.ResponseHeader;
  TStringList Content = Outcome.ResponseContent;
  const QString Status = QString::number(Outcome.StatusCode) + u' ' + QStr(Outcome.StatusText);
  if (Outcome.Kind == TKvExchangeKind::Send) {
    // Nothing went out for a problem found before sending: its first diagnostic line says why.
    if (Outcome.StatusCode == 0)
      SayInStatusBar(QStringLiteral("Not sent: ") + (Header.Count() > 0 ? QStr(Header[0]) : Status));
    else if (Outcome.StatusCode >= 200 && Outcome.StatusCode < 300)
      SayInStatusBar(QStringLiteral("Sent: ") + Status);
    else
      SayInStatusBar(QStringLiteral("Not sent: ") + Status);
    KavoLineNotify1AfterSendMessage(&KavoLineNotify1, Outcome.StatusCode, Outcome.StatusText, Header,
                                    Content);
    return;
  }
  SayInStatusBar(QStringLiteral("Token check: ") + Status);
  KavoLineNotify1AfterValidateAccessToken(&KavoLineNotify1, Outcome.StatusCode, Outcome.StatusText, Header,
                                          Content);
}

void TForm2::KavoLineNotify1AfterSendMessage(TObject*, int StatusCode, const std::u16string& StatusText,
                                             TStringList& ResponseHeader, TStringList& ResponseContent) {
  ShowOutcome(StatusCode, StatusText, ResponseHeader, ResponseContent);
}

void TForm2::KavoLineNotify1AfterValidateAccessToken(TObject*, int StatusCode,
                                                     const std::u16string& StatusText,
                                                     TStringList& ResponseHeader,
                                                     TStringList& ResponseContent) {
  ShowOutcome(StatusCode, StatusText, ResponseHeader, ResponseContent);
  ShowMessageBox(QMessageBox::NoIcon, ApplicationTitle(),
                 QString::number(StatusCode) + QStringLiteral(": ") + QStr(StatusText), QMessageBox::Ok);
}

std::unique_ptr<TForm2> CreateProgramWindows() {
  auto MainWindow = std::make_unique<TForm2>();
  Form2 = MainWindow.get();
  // Hidden until its command shows it; it keeps its fields from one showing to the next.
  frmOptionalParams = new TfrmOptionalParams(MainWindow.get());
  return MainWindow;
}

} // namespace kv
