// The outbox window: what waits to be sent and what was set aside, with Send now, Drop and Put back.
#pragma once

#include "KvControls.h"
#include "KvDelivery.h"

#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv {

/// Lists the outbox that the window and kvnotify share: the notifications that wait and those the
/// service refused for good, each with its id, service, time kept and first line of text, and for a
/// refused one the reason. It does not stay on top of the main window's use: it is not modal, so
/// Cancel in the main window still ends a flush that Send now started.
class TfrmOutbox : public TKvDialog {
  Q_OBJECT
public:
  TfrmOutbox(QWidget* Owner, std::filesystem::path Dir);

  /// Reads the outbox again (a few small files) and shows it; a selected entry stays selected while
  /// it is still there.
  void Refresh();
  /// While an exchange or a flush runs, the outbox is not changed from here.
  void SetSending(bool Sending);
  /// Send now: the window sends what waits on its worker thread.
  void SetOnSendNow(std::function<void()> Handler) { FOnSendNow = std::move(Handler); }
  /// A notification was dropped or put back.
  void SetOnChange(std::function<void()> Handler) { FOnChange = std::move(Handler); }

private:
  QLabel* Lbl_Waiting;
  QTreeWidget* Lst_Waiting;
  QLabel* Lbl_SetAside;
  QTreeWidget* Lst_SetAside;
  TKvButton* Btn_SendNow;
  TKvButton* Btn_Drop;
  TKvButton* Btn_PutBack;
  TKvButton* Btn_Close;

  void Btn_SendNowClick();
  void Btn_DropClick();
  void Btn_PutBackClick();
  /// Runs an action on the outbox, then shows the outbox as it is now, whether the action failed or not.
  void Change(const std::function<void()>& Action);
  void ListSelectionChange(QTreeWidget* List);

  QTreeWidget* NewList(const QString& Name, QLabel* Caption, int Top);
  void Fill(QTreeWidget* List, const std::vector<TOutboxEntry>& Entries, bool WithReason);
  /// The id of the list's selected entry; empty when none is selected.
  static std::string SelectedId(const QTreeWidget* List);
  void UpdateButtons();

  TOutbox FOutbox;
  bool FSending = false;
  std::function<void()> FOnSendNow;
  std::function<void()> FOnChange;
};

/// The outbox window's client size at 96 dots per inch.
inline constexpr QSize OutboxClientSize{900, 340};

} // namespace kv
