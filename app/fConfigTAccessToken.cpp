#include "fConfigTAccessToken.h"

#include "KvApplication.h"
#include "KvConfig.h"
#include "KvOSUtils.h"

#include <algorithm>

namespace kv {

QPointer<TfrmConfigAccesToken> frmConfigAccesToken;

TfrmConfigAccesToken::TfrmConfigAccesToken(QWidget* Owner)
    : TKvDialog(Owner, QStringLiteral("Authorization"), QSize(554, 134)) {
  setObjectName(QStringLiteral("frmConfigAccesToken"));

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

  setTabOrder(Edt_AccessToken, BtnOK);
  setTabOrder(BtnOK, BtnCancel);
  Edt_AccessToken->setFocus();

  connect(BtnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(Lbl_Link, &TKvLinkLabel::Click, this, Guarded(this, &TfrmConfigAccesToken::Lbl_LinkClick));
  connect(Lbl_Link, &TKvLinkLabel::MouseMove, this, Guarded(this, &TfrmConfigAccesToken::Lbl_LinkMouseMove));
  connect(Lbl_Link, &TKvLinkLabel::MouseLeave, this,
          Guarded(this, &TfrmConfigAccesToken::Lbl_LinkMouseLeave));
}

void TfrmConfigAccesToken::Lbl_LinkClick() {
  OpenInShell(TokenPageURL);
}

void TfrmConfigAccesToken::Lbl_LinkMouseMove() {
  Lbl_Link->ShowHoverLook();
}

void TfrmConfigAccesToken::Lbl_LinkMouseLeave() {
  Lbl_Link->ShowRestingLook();
}

} // namespace kv
