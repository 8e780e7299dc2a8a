/*
 * Shows the waiting and set-aside entries of one outbox folder and lets the user act on a single
 * entry at a time. Refresh reads both lists from FOutbox and Fill rebuilds the rows; the id column
 * is the only link from a row back to its entry, so Drop and Put back get their target through
 * SelectedId. Both go through Change, which reads the outbox again afterwards, while Send now is
 * handed to the FOnSendNow handler. The constructor reads nothing, so the lists stay empty until
 * Refresh is called.
 */
#include "fOutbox.h"

#include "KvApplication.h"

#include <QDateTime>
#include <QHeaderView>
#include <QRegularExpression>

namespace kv {

namespace {

// Indexes into the header labels set in NewList, so the order here and there must match.
enum TColumn { colId, colService, colKept, colText, colReason };

// An entry with a Problem gets a blank service instead of one taken from its Notification.
QString ServiceName(const TOutboxEntry& E) {
  if (!E.Problem.empty())
    return {};
  return E.Notification.Service == TDeliveryService::Notify ? QStringLiteral("LINE Notify")
                                                            : QStringLiteral("Messaging API");
}

/// "2025-01-02T03:04:05Z" in the desktop's time zone, to the minute.
QString LocalTime(const std::string& Utc) {
  // The trailing Z makes Qt read the time as UTC. At UTC+9, "2025-01-02T03:04:05Z" becomes
  // "2025-01-02 12:04".
  const QDateTime Time = QDateTime::fromString(QString::fromStdString(Utc), Qt::ISODate);
  // Text that does not parse as a date is shown as it stands, not as a blank.
  return Time.isValid() ? Time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                        : QString::fromStdString(Utc);
}

QString FirstLine(const std::u16string& Text) {
  // Field 0 ends at the first CR or LF: "a\r\nb" gives "a", and a text that starts with a line
  // break gives an empty string.
  return QStr(Text).section(QRegularExpression(QStringLiteral("[\r\n]")), 0, 0);
}

} // namespace

TfrmOutbox::TfrmOutbox(QWidget* Owner, std::filesystem::path Dir)
    : TKvDialog(Owner, QStringLiteral("Outbox"), OutboxClientSize), FOutbox(std::move(Dir)) {
  setObjectName(QStringLiteral("frmOutbox"));
  setModal(false);
  Lbl_Waiting = NewLabel(QStringLiteral("&Waiting to be sent:"), QStringLiteral("Lbl_Waiting"), this);
  Lst_Waiting = NewList(QStringLiteral("Lst_Waiting"), Lbl_Waiting, 8);
  // NewList heads this column "Reason" in both lists; here it can hold only an entry's Problem, as
  // Refresh fills this list without reasons.
  Lst_Waiting->headerItem()->setText(colReason, QStringLiteral("Note"));
  Lbl_SetAside =
      NewLabel(QStringLiteral("Set &aside, refused by the service:"), QStringLiteral("Lbl_SetAside"), this);
  Lst_SetAside = NewList(QStringLiteral("Lst_SetAside"), Lbl_SetAside, 150);

  Btn_SendNow = NewButton(QStringLiteral("Send &now"), QStringLiteral("Btn_SendNow"), this);
  FAnchors->Place(Btn_SendNow, 8, 294, 110, 35);
  Btn_Drop = NewButton(QStringLiteral("&Drop"), QStringLiteral("Btn_Drop"), this);
  FAnchors->Place(Btn_Drop, 126, 294, 110, 35);
  Btn_PutBack = NewButton(QStringLiteral("&Put back"), QStringLiteral("Btn_PutBack"), this);
  FAnchors->Place(Btn_PutBack, 244, 294, 110, 35);
  Btn_Close = NewButton(QStringLiteral("Close"), QStringLiteral("Btn_Close"), this);
  FAnchors->Place(Btn_Close, OutboxClientSize.width() - 8 - 75, 294, 75, 35);

  connect(Btn_SendNow, &QPushButton::clicked, this, Guarded(this, &TfrmOutbox::Btn_SendNowClick));
  connect(Btn_Drop, &QPushButton::clicked, this, Guarded(this, &TfrmOutbox::Btn_DropClick));
  connect(Btn_PutBack, &QPushButton::clicked, this, Guarded(this, &TfrmOutbox::Btn_PutBackClick));
  connect(Btn_Close, &QPushButton::clicked, this, &QDialog::close);
  // List is captured by value, so each connection keeps its own list after the loop has ended.
  for (QTreeWidget* List : {Lst_Waiting, Lst_SetAside})
    connect(List, &QTreeWidget::itemSelectionChanged, this, [this, List] { ListSelectionChange(List); });
  // Both lists are still empty, so Send now, Drop and Put back start disabled.
  UpdateButtons();
}

// The list starts 20 below its caption and is 112 high: Top 150 gives 170 to 282, just clear of
// the buttons at 294.
QTreeWidget* TfrmOutbox::NewList(const QString& Name, QLabel* Caption, int Top) {
  TAnchorHelper::PlaceAutoSize(Caption, 8, Top);
  auto* List = new QTreeWidget(this);
  List->setObjectName(Name);
  List->setRootIsDecorated(false);
  List->setUniformRowHeights(true);
  List->setSelectionMode(QAbstractItemView::SingleSelection);
  List->setHeaderLabels({QStringLiteral("Id"), QStringLiteral("Service"), QStringLiteral("Kept"),
                         QStringLiteral("Text"), QStringLiteral("Reason")});
  // Room for a whole id and time, whatever the face; the text and the reason share the rest.
  const QFontMetrics Metrics(font());
  auto Fit = [&Metrics](const char* Sample) { return Metrics.horizontalAdvance(QLatin1String(Sample)) + 16; };
  List->setColumnWidth(colId, Fit("00000000000000000000-00000000"));
  List->setColumnWidth(colService, Fit("Messaging API"));
  List->setColumnWidth(colKept, Fit("0000-00-00 00:00"));
  List->setColumnWidth(colText, 200);
  // Lets the caption's Alt key move the focus to the list.
  Caption->setBuddy(List);
  FAnchors->Place(List, 8, Top + 20, OutboxClientSize.width() - 16, 112);
  return List;
}

void TfrmOutbox::Refresh() {
  Fill(Lst_Waiting, FOutbox.Waiting(), false);
  Fill(Lst_SetAside, FOutbox.SetAside(), true);
  UpdateButtons();
}

void TfrmOutbox::Fill(QTreeWidget* List, const std::vector<TOutboxEntry>& Entries, bool WithReason) {
  // Must be read before clear(), which deletes the items that hold the selection.
  const QString Selected = QString::fromStdString(SelectedId(List));
  // Without this, selecting a row again below would run ListSelectionChange and clear the other
  // list. Refresh updates the buttons itself once both lists are filled.
  const QSignalBlocker Quiet(List);
  List->clear();
  for (const TOutboxEntry& E : Entries) {
    auto* Item = new QTreeWidgetItem(List);
    Item->setText(colId, QString::fromStdString(E.Id));
    Item->setText(colService, ServiceName(E));
    Item->setText(colKept, LocalTime(E.Queued));
    Item->setText(colText, FirstLine(E.Notification.Text));
    // An unreadable file says why; a refused notification, the reply it got.
    Item->setText(colReason, !E.Problem.empty() ? QStr(E.Problem) : WithReason ? QStr(E.Reason) : QString());
    Item->setToolTip(colReason, Item->text(colReason));
    // Works only because the item already belongs to the list. If the old id is gone, no row is
    // selected.
    Item->setSelected(Item->text(colId) == Selected);
  }
}

std::string TfrmOutbox::SelectedId(const QTreeWidget* List) {
  const QList<QTreeWidgetItem*> Items = List->selectedItems();
  return Items.isEmpty() ? std::string() : Items.front()->text(colId).toStdString();
}

void TfrmOutbox::SetSending(bool Sending) {
  FSending = Sending;
  UpdateButtons();
}

void TfrmOutbox::UpdateButtons() {
  // Send now needs a row but no selection; Drop and Put back each need a selection in their own
  // list. Close is left enabled during a send.
  Btn_SendNow->setEnabled(!FSending && Lst_Waiting->topLevelItemCount() > 0);
  Btn_Drop->setEnabled(!FSending && !SelectedId(Lst_Waiting).empty());
  Btn_PutBack->setEnabled(!FSending && !SelectedId(Lst_SetAside).empty());
}

void TfrmOutbox::ListSelectionChange(QTreeWidget* List) {
  // One entry at a time across both lists, so that each button plainly acts on it.
  if (!List->selectedItems().isEmpty()) {
    QTreeWidget* Other = List == Lst_Waiting ? Lst_SetAside : Lst_Waiting;
    // Keeps the clearing from calling this method again for the other list; the UpdateButtons
    // below covers both.
    const QSignalBlocker Quiet(Other);
    Other->clearSelection();
  }
  UpdateButtons();
}

void TfrmOutbox::Btn_SendNowClick() {
  if (FOnSendNow)
    FOnSendNow();
}

void TfrmOutbox::Btn_DropClick() {
  // A copy, so the entry named in the question is the one dropped, even if the rows or the
  // selection change meanwhile.
  const std::string Id = SelectedId(Lst_Waiting);
  if (Id.empty() || FSending)
    return;
  if (ShowMessageBox(
          QMessageBox::Question, ApplicationTitle(),
          QStringLiteral("Drop notification %1? It will not be sent.").arg(QString::fromStdString(Id)),
          QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
    return;
  Change([&] { FOutbox.Drop(Id); });
}

void TfrmOutbox::Btn_PutBackClick() {
  const std::string Id = SelectedId(Lst_SetAside);
  if (Id.empty() || FSending)
    return;
  Change([&] { FOutbox.Requeue(Id); });
}

void TfrmOutbox::Change(const std::function<void()>& Action) {
  try {
    Action(); // raises while a flush (kvnotify's, say) holds the outbox
  } catch (...) {
    // The lists are brought up to date before the error goes on to the caller. FOnChange is not
    // called on this path.
    Refresh();
    throw;
  }
  Refresh();
  if (FOnChange)
    FOnChange();
}

} // namespace kv
