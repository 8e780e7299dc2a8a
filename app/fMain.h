// The main window: message entry, send and validate, and the outcome of the last exchange.
#pragma once

#include "KV_LineNotify.h"
#include "KvControls.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QStatusBar>
#include <QTabWidget>
#include <QWidget>

#include <filesystem>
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
  void ShowOutcome(int StatusCode, const std::u16string& StatusText, const TStringList& ResponseHeader,
                   const TStringList& ResponseContent);

  TAnchorHelper* FAnchors;
  bool FShown = false;
  static std::filesystem::path FTokenStoreFolder;
};

/// The application's main window, while it exists.
extern QPointer<TForm2> Form2;

/// Start-up's window steps: creates the main window Form2 (its component bound to its handlers) and
/// then the hidden optional-parameters dialog. The caller shows the window and runs the event loop.
std::unique_ptr<TForm2> CreateProgramWindows();

/// Width of the window's client area and its height, at 96 dots per inch.
inline constexpr QSize MainClientSize{850, 544};

} // namespace kv
