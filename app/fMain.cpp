#include "fMain.h"

#include "KvApplication.h"
#include "KvConfig.h"
#include "KvIcons.h"
#include "KvIniFile.h"
#include "KvOSUtils.h"
#include "KvStorePlace.h"
#include "fConfigTAccessToken.h"
#include "frmOptionalPrams.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <exception>

namespace kv {

QPointer<TForm2> Form2;
std::filesystem::path TForm2::FTokenStoreFolder;

namespace {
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

TForm2::TForm2(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("LINE Nofity Component.    (C++20 compilers with Qt 6 Widgets)"));
  setFont(WindowFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(MainClientSize);
  // Smaller than its design, the tab control would cover the message box and the buttons the link.
  setMinimumSize(MainClientSize);
  FAnchors = new TAnchorHelper(this, MainClientSize);

  KavoLineNotify1.SetstickerId(0);
  KavoLineNotify1.SetstickerPackageId(0);
  KavoLineNotify1.SetOnAfterSendMessage(
      [this](TObject* Sender, int Code, const std::u16string& Text, TStringList& Header,
             TStringList& Content) { KavoLineNotify1AfterSendMessage(Sender, Code, Text, Header, Content); });
  KavoLineNotify1.SetOnAfterValidateAccessToken([this](TObject* Sender, int Code, const std::u16string& Text,
                                                       TStringList& Header, TStringList& Content) {
    KavoLineNotify1AfterValidateAccessToken(Sender, Code, Text, Header, Content);
  });

  // Created in the members' order, so later controls lie above earlier ones.
  Btn_Send = NewButton(QStringLiteral("&SEND>>"), QStringLiteral("Btn_Send"), this);
  FAnchors->Place(Btn_Send, 667, 266, 175, 35, akRight | akBottom);

  Button2 = NewButton(QStringLiteral("&Authorization config..."), QStringLiteral("Button2"), this);
  FAnchors->Place(Button2, 667, 8, 175, 35, akTop | akRight);

  // Docked to the bottom above the status bar: full width, fixed height.
  PageControl1 = new TKvPageControl(this);
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  FAnchors->Place(PageControl1, 0, MainClientSize.height() - 19 - 214, MainClientSize.width(), 214,
                  akLeft | akRight | akBottom);
  Memo1 = AddMemoPage(PageControl1, TabSheet1, QStringLiteral("TabSheet1"), QStringLiteral("Response header"),
                      QStringLiteral("Memo1"));
  Memo2 = AddMemoPage(PageControl1, TabSheet2, QStringLiteral("TabSheet2"),
                      QStringLiteral("Response content"), QStringLiteral("Memo2"));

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

  Button3 = NewButton(QStringLiteral("Request (&Optional)"), QStringLiteral("Button3"), this);
  FAnchors->Place(Button3, 667, 55, 175, 35, akTop | akRight);

  Label2 = new TKvLinkLabel(QStringLiteral("Limitations are identical to Business Connect API\nref. ") +
                                QStr(ApiReferenceURL),
                            this);
  Label2->setObjectName(QStringLiteral("Label2"));
  // A face wider than Tahoma may need a little more room for the address; it stays clear of Button2.
  FAnchors->Place(Label2, 62, 20, std::max(570, Label2->sizeHint().width()), 38);

  TabSheet3 = new QWidget(PageControl1);
  TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
  PageControl1->addTab(TabSheet3, QStringLiteral("Request status"));
  Lbl_StatusCode = NewLabel(QStringLiteral("StautsCode"), QStringLiteral("Lbl_StatusCode"), TabSheet3);
  TAnchorHelper::PlaceAutoSize(Lbl_StatusCode, 26, 24);
  Lbl_StatusText = NewLabel(QStringLiteral("StautsText"), QStringLiteral("Lbl_StatusText"), TabSheet3);
  TAnchorHelper::PlaceAutoSize(Lbl_StatusText, 26, 59);
  PageControl1->setCurrentIndex(0);

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  FAnchors->Place(StatusBar1, 0, MainClientSize.height() - 19, MainClientSize.width(), 19,
                  akLeft | akRight | akBottom);
  // One panel across the whole bar. It is placed by hand: the bar's own layout keeps a margin above its
  // items that would cut the text in a bar 19 pixels high.
  FCredit = NewLabel(QStringLiteral("KvLineNotify: a demonstration host for the TKavoLineNotify component"),
                     QStringLiteral("StatusBar1Panel"), StatusBar1);
  FCredit->setAlignment(Qt::AlignCenter);
  auto* BarAnchors = new TAnchorHelper(StatusBar1, QSize(MainClientSize.width(), 19));
  BarAnchors->Place(FCredit, 0, 0, MainClientSize.width(), 19, AllAnchors);
  // In the credit's place while an exchange runs.
  ProgressBar1 = new QProgressBar(StatusBar1);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setTextVisible(false);
  ProgressBar1->hide();
  BarAnchors->Place(ProgressBar1, MainClientSize.width() - 8 - 75 - 8 - 250, 3, 250, 13, akTop | akRight);
  Btn_Cancel = NewButton(QStringLiteral("Cancel"), QStringLiteral("Btn_Cancel"), StatusBar1);
  Btn_Cancel->setFocusPolicy(Qt::NoFocus);
  Btn_Cancel->hide();
  BarAnchors->Place(Btn_Cancel, MainClientSize.width() - 8 - 75, 0, 75, 19, akTop | akRight);
  FCancelKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  FCancelKey->setEnabled(false);

  Button1 = NewButton(QStringLiteral("Validate Access Token"), QStringLiteral("Button1"), this);
  FAnchors->Place(Button1, 8, 270, 193, 35);

  // Keyboard order: Btn_Send, Memo_Message, Button2, PageControl1 (then the text box of its page),
  // Button3, Button1. Creation order gives all but the message box's place.
  setTabOrder(Btn_Send, Memo_Message);
  setTabOrder(Memo_Message, Button2);

  connect(Btn_Send, &QPushButton::clicked, this, Guarded(this, &TForm2::Btn_SendClick));
  connect(Button1, &QPushButton::clicked, this, Guarded(this, &TForm2::Button1Click));
  connect(Button2, &QPushButton::clicked, this, Guarded(this, &TForm2::Button2Click));
  connect(Button3, &QPushButton::clicked, this, Guarded(this, &TForm2::Button3Click));
  connect(Label2, &TKvLinkLabel::Click, this, Guarded(this, &TForm2::Label2Click));
  connect(Label2, &TKvLinkLabel::MouseMove, this, Guarded(this, &TForm2::Label2MouseMove));
  connect(Label2, &TKvLinkLabel::MouseLeave, this, Guarded(this, &TForm2::Label2MouseLeave));
  connect(Btn_Cancel, &QPushButton::clicked, this, Guarded(this, &TForm2::Btn_CancelClick));
  connect(FCancelKey, &QShortcut::activated, this, Guarded(this, &TForm2::Btn_CancelClick));
  KavoLineNotify1.SetOnProgress(
      [this](TObject* Sender, uint64_t Sent, uint64_t ToSend, uint64_t Received, uint64_t ToReceive) {
        KavoLineNotify1Progress(Sender, Sent, ToSend, Received, ToReceive);
      });

  FormCreate();
}

TForm2::~TForm2() = default;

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
  if (const QScreen* Screen = screen())
    move(Screen->availableGeometry().center() - rect().center());
  Btn_Send->setFocus();
  try {
    FormShow();
  } catch (...) {
    HandleException(std::current_exception());
  }
}

void TForm2::closeEvent(QCloseEvent* Event) {
  // A window closed in the middle of an exchange does not wait for it.
  if (FBusy)
    KavoLineNotify1.Abort();
  try {
    FormClose();
  } catch (...) {
    HandleException(std::current_exception());
  }
  QWidget::closeEvent(Event);
}

void TForm2::LoadAccessToken() {
  KavoLineNotify1.SetAccess_Token(ReadStoredToken(TokenStoreFile()));
}

void TForm2::Btn_SendClick() {
  TStringList& Text = KavoLineNotify1.Text();
  Text.Clear();
  QString Message = Memo_Message->toPlainText();
  Message.replace(QChar::LineSeparator, u'\n');
  Message.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  Text.Add(U16(Message));
  RunExchange([this] { KavoLineNotify1.SendMessage(); });
}

void TForm2::Button1Click() {
  RunExchange([this] { KavoLineNotify1.ValidateAccessToken(); });
}

namespace {
// The failure, or one of its nested causes, is the exchange's cancellation.
bool IsCancellation(const std::exception& E) {
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    return ExceptionMessage(Cause) == CancelledMessage || IsCancellation(Cause);
  } catch (...) {
  }
  return false;
}
} // namespace

void TForm2::RunExchange(const std::function<void()>& Exchange) {
  const QPointer<QWidget> Focus = QApplication::focusWidget();
  SetBusy(true);
  auto Done = [&] {
    SetBusy(false);
    if (Focus && Focus->isEnabled() && isActiveWindow())
      Focus->setFocus();
  };
  try {
    Exchange();
  } catch (const std::exception& E) {
    Done();
    if (IsCancellation(E))
      return;
    throw;
  }
  Done();
}

void TForm2::SetBusy(bool Busy) {
  FBusy = Busy;
  for (QWidget* Command : {static_cast<QWidget*>(Btn_Send), static_cast<QWidget*>(Button1),
                           static_cast<QWidget*>(Button2), static_cast<QWidget*>(Button3)})
    Command->setEnabled(!Busy);
  FCancelKey->setEnabled(Busy);
  FBusyShown = false;
  FLastPump = 0;
  FExchangeClock.start();
  if (!Busy) {
    Btn_Cancel->hide();
    ProgressBar1->hide();
    FCredit->show();
  }
}

void TForm2::Btn_CancelClick() {
  if (FBusy)
    KavoLineNotify1.Abort();
}

void TForm2::KavoLineNotify1Progress(TObject*, uint64_t Sent, uint64_t ToSend, uint64_t, uint64_t) {
  if (!FBusy)
    return;
  const qint64 Now = FExchangeClock.elapsed();
  // A quick exchange is over before anything would be seen: the status bar changes only for one that
  // takes a noticeable time.
  if (!FBusyShown && Now >= BusyLookDelayMs) {
    FBusyShown = true;
    FCredit->hide();
    Btn_Cancel->show();
  }
  if (FBusyShown && ToSend > 0) {
    // The bar counts bytes while the total fits its range, and larger units beyond.
    const uint64_t Unit = ToSend / INT_MAX + 1;
    ProgressBar1->setRange(0, static_cast<int>(ToSend / Unit));
    ProgressBar1->setValue(static_cast<int>(std::min(Sent, ToSend) / Unit));
    ProgressBar1->show();
  }
  // Paint, take clicks and keys (Cancel among them) and run timers, a few dozen times a second.
  if (Now - FLastPump >= PumpIntervalMs) {
    FLastPump = Now;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
}

void TForm2::Button2Click() {
  if (!frmConfigAccesToken)
    frmConfigAccesToken = new TfrmConfigAccesToken(this);
  // The dialog is made anew for every command: it goes when this command ends, whatever happens, and
  // frmConfigAccesToken, which tracks it, becomes empty then.
  std::unique_ptr<TfrmConfigAccesToken> Dialog(frmConfigAccesToken.data());

  Dialog->Edt_AccessToken->setText(QStr(KavoLineNotify1.Access_Token()));
  if (Dialog->exec() != QDialog::Accepted)
    return;
  const std::filesystem::path Store = TokenStoreFile();
  const std::u16string Token = Trim(U16(Dialog->Edt_AccessToken->text()));
  // The token is in use before the store is written, so a failed write still leaves it working.
  KavoLineNotify1.SetAccess_Token(Token);
  CreateTokenStoreFolder(Store);
  WriteStoredToken(Store, Token);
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
