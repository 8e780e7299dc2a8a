// The access-token dialog.
#pragma once

#include "KvControls.h"

#include <QLineEdit>
#include <QPointer>

namespace kv {

/// Takes the access token. Confirm with OK or leave with Cancel (or the title bar's close button,
/// which counts as Cancel); Enter and Escape do not close it.
class TfrmConfigAccesToken : public TKvDialog {
  Q_OBJECT
public:
  explicit TfrmConfigAccesToken(QWidget* Owner);

  TKvLinkLabel* Lbl_Link;
  QLineEdit* Edt_AccessToken;
  TKvButton* BtnOK;
  TKvButton* BtnCancel;
  QLabel* Label1;

  void Lbl_LinkClick();
  void Lbl_LinkMouseMove();
  void Lbl_LinkMouseLeave();
};

/// The dialog while the access-token command runs; empty otherwise.
extern QPointer<TfrmConfigAccesToken> frmConfigAccesToken;

} // namespace kv
