/*
 * Builds the dialog for the access token and the choice of sending service, and converts between
 * its fields and TKvServiceSettings. The constructor places the fixed part and CreateServiceRows
 * adds the rows that depend on the choice; Cmb_ServiceChange then shows the rows needed and sets
 * the height. A caller fills the fields, runs the dialog and reads them back when it is accepted.
 * Nothing is stored or put to use here.
 */
#include "fConfigTAccessToken.h"

#include "KvApplication.h"
#include "KvConfig.h"
#include "KV_LineNotify.h"
#include "KvOSUtils.h"
#include "KvText.h"

#include <algorithm>

namespace kv {

// This pointer does not own the dialog; it becomes null by itself when the dialog is destroyed.
QPointer<TfrmConfigAccesToken> frmConfigAccesToken;

std::u16string DefaultNotifyOrigin() {
  // The origin is read once from a freshly made component, so a relay set on the program's own
  // component does not change the answer.
  static const std::u16string Origin = TKavoLineNotify().ApiOrigin();
  return Origin;
}

TfrmConfigAccesToken::TfrmConfigAccesToken(QWidget* Owner)
    : TKvDialog(Owner, QStringLiteral("Authorization"), QSize(554, 134)) {
  setObjectName(QStringLiteral("frmConfigAccesToken"));

  // The link is created first but placed only after Label1, because its position depends on that
  // label's width.
  Lbl_Link = new TKvLinkLabel(QStr(TokenPageURL), this);
  Lbl_Link->setObjectName(QStringLiteral("Lbl_Link"));

  Edt_AccessToken = NewEdit(QStringLiteral("Edt_AccessToken"), this);
  Edt_AccessToken->setEchoMode(QLineEdit::Password);
  FAnchors->Place(Edt_AccessToken, 8, 43, 528, 27);

  BtnOK = NewButton(QStringLiteral("OK"), QStringLiteral("BtnOK"), this);
  FAnchors->Place(BtnOK, 380, 91, 75, 35);
  BtnCancel = NewButton(QStringLiteral("Cancel"), QStringLiteral("BtnCancel"), this);
  FAnchors->Place(BtnCancel, 461, 91, 75, 35);

  Label1 =
      NewLabel(QStringLiteral("Access token: get Access Token from --->  "), QStringLiteral("Label1"), this);
  TAnchorHelper::PlaceAutoSize(Label1, 8, 18);
  // The address reads on from the label's end; with a face wider than Tahoma it moves right rather
  // than overlap the label.
  TAnchorHelper::PlaceAutoSize(Lbl_Link, std::max(310, Label1->x() + Label1->width()), 18);

  // The service rows must exist before the tab order is set, which names three of their fields.
  CreateServiceRows();

  setTabOrder(Edt_AccessToken, BtnOK);
  setTabOrder(BtnOK, BtnCancel);
  // Tab passes over hidden fields, so this tail of the chain matters only while the choice shows
  // them.
  setTabOrder(BtnCancel, Edt_Address);
  setTabOrder(Edt_Address, Edt_ChannelToken);
  setTabOrder(Edt_ChannelToken, Edt_Recipient);
  Edt_AccessToken->setFocus();

  // OK accepts whatever the fields hold; there is no check here for an empty token, address or
  // recipient.
  connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(Lbl_Link, &TKvLinkLabel::Click, this, Guarded(this, &TfrmConfigAccesToken::Lbl_LinkClick));
  connect(Lbl_Link, &TKvLinkLabel::MouseMove, this, Guarded(this, &TfrmConfigAccesToken::Lbl_LinkMouseMove));
  connect(Lbl_Link, &TKvLinkLabel::MouseLeave, this,
          Guarded(this, &TfrmConfigAccesToken::Lbl_LinkMouseLeave));
}

namespace {
// The rows below the document's dialog: where they start and how far apart they are.
constexpr int RowsTop = 134;
// Room for a field 27 high and the link 29 below its top: the first row starts at 134 with its
// link at 163, the second at 190 with its link at 219.
constexpr int RowPitch = 56;
constexpr int FieldLeft = 190;
// The fields end at 536, in line with the token field (8 + 528) and Cancel (461 + 75).
constexpr int FieldWidth = 536 - FieldLeft;
} // namespace

// Makes a link that opens the developers console whatever its caption says. The dialog owns the
// link, and the link handles its own hover look.
TKvLinkLabel* TfrmConfigAccesToken::NewConsoleLink(const QString& Caption, const QString& Name) {
  auto* Link = new TKvLinkLabel(Caption, this);
  Link->setObjectName(Name);
  connect(Link, &TKvLinkLabel::Click, this, [] { OpenInShell(DevelopersConsoleURL); });
  connect(Link, &TKvLinkLabel::MouseMove, Link, &TKvLinkLabel::ShowHoverLook);
  connect(Link, &TKvLinkLabel::MouseLeave, Link, &TKvLinkLabel::ShowRestingLook);
  return Link;
}

// The relay's address and the channel token share the same place at RowsTop. That works only
// because Cmb_ServiceChange never shows both.
void TfrmConfigAccesToken::CreateServiceRows() {
  // Beside OK and Cancel, where the dialog has room to spare.
  Lbl_Service = NewLabel(QStringLiteral("Ser&vice:"), QStringLiteral("Lbl_Service"), this);
  TAnchorHelper::PlaceAutoSize(Lbl_Service, 8, 98);
  Cmb_Service = new QComboBox(this);
  Cmb_Service->setObjectName(QStringLiteral("Cmb_Service"));
  // The order must match TChoice, since the index of the current item is compared with those
  // values.
  Cmb_Service->addItems({QStringLiteral("LINE Notify"), QStringLiteral("LINE Notify through a relay"),
                         QStringLiteral("Messaging API push")});
  Lbl_Service->setBuddy(Cmb_Service);
  // Reached with Alt+V or the pointer: Tab keeps going round the token field, OK and Cancel, as
  // it always has for the many who never change the service.
  Cmb_Service->setFocusPolicy(Qt::ClickFocus);
  FAnchors->Place(Cmb_Service, 80, 95, 280, 27);

  Lbl_Address = NewLabel(QStringLiteral("Relay address:"), QStringLiteral("Lbl_Address"), this);
  TAnchorHelper::PlaceAutoSize(Lbl_Address, 8, RowsTop + 4);
  Edt_Address = NewEdit(QStringLiteral("Edt_Address"), this);
  Lbl_Address->setBuddy(Edt_Address);
  FAnchors->Place(Edt_Address, FieldLeft, RowsTop, FieldWidth, 27);

  Lbl_ChannelToken =
      NewLabel(QStringLiteral("Channel access token:"), QStringLiteral("Lbl_ChannelToken"), this);
  TAnchorHelper::PlaceAutoSize(Lbl_ChannelToken, 8, RowsTop + 4);
  Edt_ChannelToken = NewEdit(QStringLiteral("Edt_ChannelToken"), this);
  Edt_ChannelToken->setEchoMode(QLineEdit::Password);
  Lbl_ChannelToken->setBuddy(Edt_ChannelToken);
  FAnchors->Place(Edt_ChannelToken, FieldLeft, RowsTop, FieldWidth, 27);
  Lbl_ChannelTokenLink = NewConsoleLink(QStringLiteral("Issued on the channel's \"Messaging API\" tab"),
                                        QStringLiteral("Lbl_ChannelTokenLink"));
  TAnchorHelper::PlaceAutoSize(Lbl_ChannelTokenLink, FieldLeft, RowsTop + 29);

  Lbl_Recipient = NewLabel(QStringLiteral("Recipient ID:"), QStringLiteral("Lbl_Recipient"), this);
  TAnchorHelper::PlaceAutoSize(Lbl_Recipient, 8, RowsTop + RowPitch + 4);
  Edt_Recipient = NewEdit(QStringLiteral("Edt_Recipient"), this);
  Lbl_Recipient->setBuddy(Edt_Recipient);
  FAnchors->Place(Edt_Recipient, FieldLeft, RowsTop + RowPitch, FieldWidth, 27);
  Lbl_RecipientLink = NewConsoleLink(QStringLiteral("Your user ID: the channel's \"Basic settings\" tab"),
                                     QStringLiteral("Lbl_RecipientLink"));
  TAnchorHelper::PlaceAutoSize(Lbl_RecipientLink, FieldLeft, RowsTop + RowPitch + 29);

  connect(Cmb_Service, &QComboBox::currentIndexChanged, this,
          Guarded(this, &TfrmConfigAccesToken::Cmb_ServiceChange));
  // Adding the items made the first one current before the signal was connected, so the first
  // layout has to be asked for here; without it both sets of rows would start out overlapping.
  Cmb_ServiceChange();
}

void TfrmConfigAccesToken::Cmb_ServiceChange() {
  const int Choice = Cmb_Service->currentIndex();
  for (QWidget* Row : {static_cast<QWidget*>(Lbl_Address), static_cast<QWidget*>(Edt_Address)})
    Row->setVisible(Choice == chNotifyRelay);
  for (QWidget* Row : {static_cast<QWidget*>(Lbl_ChannelToken), static_cast<QWidget*>(Edt_ChannelToken),
                       static_cast<QWidget*>(Lbl_ChannelTokenLink), static_cast<QWidget*>(Lbl_Recipient),
                       static_cast<QWidget*>(Edt_Recipient), static_cast<QWidget*>(Lbl_RecipientLink)})
    Row->setVisible(Choice == chMessaging);
  // The built-in address is offered as a start for editing. Left unchanged, it comes back from
  // Settings as an empty NotifyOrigin.
  if (Choice == chNotifyRelay && Edt_Address->text().trimmed().isEmpty())
    Edt_Address->setText(QStr(DefaultNotifyOrigin()));
  // The top-left corner stays; the dialog grows downward by the rows the choice needs.
  const int Height = Choice == chNotify        ? RowsTop
                     : Choice == chNotifyRelay ? RowsTop + 40
                                               : RowsTop + 2 * RowPitch + 4;
  // The heights are 134 for LINE Notify alone, 174 with the relay's address (134 + 40) and 250 for
  // the Messaging API (134 + 2 * 56 + 4). The size is fixed, so the user cannot resize the dialog.
  setFixedSize(QSize(554, Height));
}

void TfrmConfigAccesToken::ShowSettings(const TKvServiceSettings& Settings) {
  // The fields are filled before the choice is set: changing the index runs Cmb_ServiceChange,
  // which would put the built-in address into a field still empty.
  Edt_Address->setText(QStr(Settings.NotifyOrigin));
  Edt_ChannelToken->setText(QStr(Settings.ChannelToken));
  Edt_Recipient->setText(QStr(Settings.Recipient));
  // Messaging is looked at first, so a stored relay address does not turn that choice into the
  // relay; the address stays in its hidden field.
  Cmb_Service->setCurrentIndex(Settings.Service == TKvService::Messaging ? chMessaging
                               : Settings.NotifyOrigin.empty()           ? chNotify
                                                                         : chNotifyRelay);
  // The combo box signals only a changed index, so this call covers a choice that was already
  // current. Running it twice does no harm.
  Cmb_ServiceChange();
}

TKvServiceSettings TfrmConfigAccesToken::Settings() const {
  TKvServiceSettings Result;
  const int Choice = Cmb_Service->currentIndex();
  Result.Service = Choice == chMessaging ? TKvService::Messaging : TKvService::Notify;
  Result.NotifyOrigin = Trim(U16(Edt_Address->text()));
  // With Messaging chosen, a relay address other than the built-in one is kept, so it is still
  // there when the user goes back to the relay.
  if (Choice == chNotify || Result.NotifyOrigin == DefaultNotifyOrigin())
    Result.NotifyOrigin.clear();
  // The channel token and recipient are returned whatever the choice, so switching to LINE Notify
  // does not lose them.
  Result.ChannelToken = Trim(U16(Edt_ChannelToken->text()));
  Result.Recipient = Trim(U16(Edt_Recipient->text()));
  return Result;
}

void TfrmConfigAccesToken::Lbl_LinkClick() {
  OpenInShell(TokenPageURL);
}

// The label only reports the pointer; the look is changed here and put back by Lbl_LinkMouseLeave.
void TfrmConfigAccesToken::Lbl_LinkMouseMove() {
  Lbl_Link->ShowHoverLook();
}

void TfrmConfigAccesToken::Lbl_LinkMouseLeave() {
  Lbl_Link->ShowRestingLook();
}

} // namespace kv
