// The main window: message entry, send and validate, and the outcome of the last exchange.
#pragma once

#include "KV_LineNotify.h"
#include "KvControls.h"

#include <QPlainTextEdit>
#include <QElapsedTimer>
#include <QPointer>
#include <QProgressBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTabWidget>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace kv {

class TForm2 : public QWidget {
  Q_OBJECT
public:
  explicit TForm2(QWidget* Parent = nullptr);
  ~TForm2() override;
  TForm2(const TForm2&) = delete;
  TForm2& operator=(const TForm2&) = delete;

  // The window's members, named as their objects are.
  TKavoLineNotify KavoLineNotify1;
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
  // Shown in the status bar while an exchange runs: an upload's bytes sent of the total, and Cancel.
  QProgressBar* ProgressBar1;
  TKvButton* Btn_Cancel;

  /// Where the token store lives. Empty (the default) means beside the executable; tests point it
  /// at a temporary folder. Applies to windows shown afterwards.
  static void SetTokenStoreFolder(const std::filesystem::path& Folder);
  static std::filesystem::path TokenStoreFile();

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
  void KavoLineNotify1Progress(TObject* Sender, uint64_t Sent, uint64_t ToSend, uint64_t Received,
                               uint64_t ToReceive);
  void KavoLineNotify1AfterSendMessage(TObject* Sender, int StatusCode, const std::u16string& StatusText,
                                       TStringList& ResponseHeader, TStringList& ResponseContent);
  void KavoLineNotify1AfterValidateAccessToken(TObject* Sender, int StatusCode,
                                               const std::u16string& StatusText, TStringList& ResponseHeader,
                                               TStringList& ResponseContent);

protected:
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

private:
  void LoadAccessToken();
  /// Runs one exchange of the component with the commands that would start another one disabled. A
  /// cancelled exchange ends quietly; any other failure goes on to the error box.
  void RunExchange(const std::function<void()>& Exchange);
  void SetBusy(bool Busy);
  void ShowOutcome(int StatusCode, const std::u16string& StatusText, const TStringList& ResponseHeader,
                   const TStringList& ResponseContent);

  TAnchorHelper* FAnchors;
  QLabel* FCredit;
  QShortcut* FCancelKey;
  bool FBusy = false;
  bool FBusyShown = false;
  QElapsedTimer FExchangeClock; // since the exchange began
  qint64 FLastPump = 0;         // when events were last handled during it
  bool FShown = false;
  static std::filesystem::path FTokenStoreFolder;
};

/// The application's main window, while it exists.
extern QPointer<TForm2> Form2;

/// Start-up's window steps: creates the main window Form2 (its component bound to its handlers) and
/// then the hidden optional-parameters dialog. The caller shows the window and runs the event loop.
std::unique_ptr<TForm2> CreateProgramWindows();

/// How long an exchange runs before the status bar shows Cancel and an upload's progress, and how
/// often the window handles its events during one, in milliseconds.
inline constexpr int BusyLookDelayMs = 250;
inline constexpr int PumpIntervalMs = 20;

/// Width of the window's client area and its height, at 96 dots per inch.
inline constexpr QSize MainClientSize{850, 544};

} // namespace kv
