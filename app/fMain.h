// The main window: message entry, send and validate, and the outcome of the last exchange.
#pragma once

#include "KV_LineNotify.h"
#include "KvControls.h"
#include "KvExchangeThread.h"
#include "KvNetworkWatch.h"
#include "KvServiceStore.h"

#include <QPlainTextEdit>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QProgressBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class MainWindowTests;
class DialogTests;
class AppBasicsTests;
class OutboxWindowTests;

namespace kv {

class TfrmOutbox;

class TForm2 : public QWidget {
  Q_OBJECT
public:
  explicit TForm2(QWidget* Parent = nullptr);
  ~TForm2() override;
  TForm2(const TForm2&) = delete;
  TForm2& operator=(const TForm2&) = delete;

  /// Where the token store lives. Empty (the default) means beside the executable; tests point it
  /// at a temporary folder. Applies to windows shown afterwards.
  static void SetTokenStoreFolder(const std::filesystem::path& Folder);
  static std::filesystem::path TokenStoreFile();

  /// The service that sends: the stored choice, read when the window is shown and changed by the
  /// Authorization dialog.
  TKvService Service() const { return FService; }

  /// Runs Configure with both components while no exchange runs, for transport settings (an origin,
  /// an extra CA file, time-outs) that the window does not offer.
  void ConfigureComponents(const std::function<void(TKavoLineNotify&, TKavoLineMessaging&)>& Configure);

protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

private:
  // The window tests reach the members named as the window's objects are.
  friend class ::MainWindowTests;
  friend class ::DialogTests;
  friend class ::AppBasicsTests;
  friend class ::OutboxWindowTests;

  // Owns the components; made first, so that KavoLineNotify1 names a living component.
  std::unique_ptr<TKvExchangeThread> FExchange;

  // The window's members, named as their objects are.
  TKavoLineNotify& KavoLineNotify1;
  TKvButton* Btn_Send;
  TKvButton* Button2;
  QTabWidget* PageControl1;
  QWidget* TabSheet1;
  QWidget* TabSheet2;
  QPlainTextEdit* Memo1;
  QPlainTextEdit* Memo2;
  QPlainTextEdit* Memo_Message;
  QLabel* Label1;
  QLabel* Image1;
  TKvButton* Button3;
  TKvLinkLabel* Label2;
  QWidget* TabSheet3;
  QLabel* Lbl_StatusCode;
  QLabel* Lbl_StatusText;
  QStatusBar* StatusBar1;
  TKvButton* Button1;
  // Shown in the status bar while an exchange runs: an upload's bytes sent of the total, a busy
  // indicator with the seconds waited for the server, and Cancel.
  QProgressBar* ProgressBar1;
  TKvButton* Btn_Cancel;

  // Handlers.
  void FormCreate();
  void FormShow();
  void FormClose();
  void Btn_SendClick();
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Label2Click();
  void Label2MouseMove();
  void Label2MouseLeave();
  void Btn_CancelClick();
  /// Opens the outbox window (a click on the status bar's count, or Ctrl+O).
  void OutboxCountClick();
  /// What the network watch calls when the machine is online again: what waits is sent, unless an
  /// exchange or a flush is running.
  void NetworkReturned();
  void KavoLineNotify1Progress(TObject* Sender, uint64_t Sent, uint64_t ToSend, uint64_t Received,
                               uint64_t ToReceive);
  void KavoLineNotify1AfterSendMessage(TObject* Sender, int StatusCode, const std::u16string& StatusText,
                                       TStringList& ResponseHeader, TStringList& ResponseContent);
  void KavoLineNotify1AfterValidateAccessToken(TObject* Sender, int StatusCode,
                                               const std::u16string& StatusText, TStringList& ResponseHeader,
                                               TStringList& ResponseContent);

  void CreateMessageArea();
  void CreateOutcomePages();
  void CreateStatusItems();
  void CreateOutboxItems(TAnchorHelper* BarAnchors);
  void WatchNetwork();
  void ConnectHandlers();
  void FitToScreen();
  void LoadAccessToken();
  void ApplyServiceSettings(const TKvServiceSettings& Settings);
  /// Posts one exchange to the worker and handles the window's events until it has ended, with the
  /// commands that would start another one disabled, so that the outcome is shown when the command
  /// returns. A cancelled exchange ends quietly; any other failure goes on to the error box.
  void RunExchange(TKvExchangeKind Kind);
  void SetBusy(bool Busy);
  void ShowBusyLook();
  void TakeOutcome(const TKvOutcome& Outcome);
  void TakeEnding(const TKvEnding& Ending);
  void TakeFlushReport(const TKvFlushReport& Report);
  /// Sends what waits in the outbox, on the worker's thread, when anything does and neither an
  /// exchange nor another flush runs.
  void FlushOutbox();
  /// A flush begins or ends: Cancel and Esc end it; the status bar shows it once it takes a moment.
  void SetFlushing(bool Flushing);
  void ShowFlushLook();
  /// The status bar's items of a running exchange or flush (Cancel, the busy indicator and what it
  /// waits for) in place of its one line, or that line again.
  void ShowActivityItems(bool Shown);
  /// Shows the count (the status bar's text keeps clear of it) and brings the outbox window up to date.
  void ShowWaiting(size_t Count);
  void ShowOutcome(int StatusCode, const std::u16string& StatusText, const TStringList& ResponseHeader,
                   const TStringList& ResponseContent);
  /// One line in the status bar, where the credit stood: what the last command came to.
  void SayInStatusBar(const QString& Line);
  void FitStatusLine();
  void ShowServiceInUse();

  TAnchorHelper* FAnchors;
  QLabel* FCredit;
  QLabel* FWaiting;
  TKvLinkLabel* FOutboxCount;
  QShortcut* FOutboxKey;
  QPointer<TfrmOutbox> FOutboxWindow;
  TKvNetworkWatch* FNetworkWatch = nullptr;
  QProgressBar* FBusyIndicator;
  QShortcut* FCancelKey;
  QTimer* FBusyTimer;
  bool FBusy = false;
  bool FFlushing = false;
  bool FFlushWhenIdle = false; // the network returned during an exchange
  bool FBusyShown = false;
  bool FUploading = false;
  QElapsedTimer FExchangeClock; // since the exchange began
  qint64 FWaitingSince = 0;     // when a byte last moved, on the same clock
  QEventLoop* FExchangeLoop = nullptr;
  std::optional<TKvEnding> FEnding;
  TKvExchangeKind FKind = TKvExchangeKind::Send;
  TKvService FService = TKvService::Notify;
  TKvServiceSettings FSettings;
  QString FBaseTitle;
  bool FShown = false;
  static std::filesystem::path FTokenStoreFolder;
};

/// The application's main window, while it exists.
extern QPointer<TForm2> Form2;

/// Start-up's window steps: creates the main window Form2 (its component bound to its handlers) and
/// then the hidden optional-parameters dialog. The caller shows the window and runs the event loop.
std::unique_ptr<TForm2> CreateProgramWindows();

/// How long an exchange runs before the status bar shows Cancel and its progress, in milliseconds.
inline constexpr int BusyLookDelayMs = 250;
/// How often the status bar's busy items are brought up to date after that.
inline constexpr int BusyTickMs = 200;
/// Where the status bar's count of what waits in the outbox ends, at 96 dots per inch.
inline constexpr int OutboxCountRight = 128;

/// Width of the window's client area and its height, at 96 dots per inch.
inline constexpr QSize MainClientSize{850, 544};

} // namespace kv
