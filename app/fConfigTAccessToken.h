// The access-token dialog.
#pragma once

#include "KvControls.h"

#include "KvServiceStore.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

namespace kv {

/// Takes the access token and the service that sends. Confirm with OK or leave with Cancel (or the
/// title bar's close button, which counts as Cancel); Enter and Escape do not close it.
///
/// The service choice sits beside OK and Cancel; the rows a choice needs beyond the access token (a
/// relay's address, or the Messaging API's channel token and recipient) grow the dialog downward, so
/// with LINE Notify at its own address the dialog is as it always was.
class TfrmConfigAccesToken : public TKvDialog {
  Q_OBJECT
public:
  explicit TfrmConfigAccesToken(QWidget* Owner);

  /// The choices of Cmb_Service, in their order.
  enum TChoice { chNotify, chNotifyRelay, chMessaging };

  /// Fills the service rows from Settings (the access token field is the caller's).
  void ShowSettings(const TKvServiceSettings& Settings);
  /// The service rows as the user left them, trimmed; an address equal to the built-in one, or
  /// LINE Notify chosen without a relay, gives an empty NotifyOrigin.
  TKvServiceSettings Settings() const;

  TKvLinkLabel* Lbl_Link;
  QLineEdit* Edt_AccessToken;
  TKvButton* BtnOK;
  TKvButton* BtnCancel;
  QLabel* Label1;
  QLabel* Lbl_Service;
  QComboBox* Cmb_Service;
  QLabel* Lbl_Address;
  QLineEdit* Edt_Address;
  QLabel* Lbl_ChannelToken;
  QLineEdit* Edt_ChannelToken;
  TKvLinkLabel* Lbl_ChannelTokenLink;
  QLabel* Lbl_Recipient;
  QLineEdit* Edt_Recipient;
  TKvLinkLabel* Lbl_RecipientLink;

  void Lbl_LinkClick();
  void Lbl_LinkMouseMove();
  void Lbl_LinkMouseLeave();
  void Cmb_ServiceChange();

private:
  void CreateServiceRows();
  TKvLinkLabel* NewConsoleLink(const QString& Caption, const QString& Name);
};

/// Where the Messaging API's channel token is issued and the recipient's user ID is shown.
inline constexpr char16_t DevelopersConsoleURL[] = u"https://developers.line.biz/console/";

/// The notification service's built-in origin, which a relay replaces.
std::u16string DefaultNotifyOrigin();

/// The dialog while the access-token command runs; empty otherwise.
extern QPointer<TfrmConfigAccesToken> frmConfigAccesToken;

} // namespace kv
