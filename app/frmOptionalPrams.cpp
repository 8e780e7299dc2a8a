/*
 * Builds the dialog's controls at the first showing and handles their clicks. setVisible calls
 * MakeControls, which creates and places them and ends with ConnectControls; later showings reuse
 * the same controls, so their values carry over. The handlers use the controls without a null
 * check and therefore need that first showing. No code here copies the fields out on Ok or
 * restores them on Cancel: the public fields themselves hold the values. The file browser is
 * separate, made by OpenDialog1 at its first use.
 */
#include "frmOptionalPrams.h"

#include "KvApplication.h"
#include "KvConfig.h"
#include "KvOSUtils.h"

#include <QListView>
#include <QScrollBar>
#include <QSplitter>

#include <algorithm>

namespace kv {

// Does not own the dialog. QPointer turns null by itself when the dialog is destroyed, so test it
// before use.
QPointer<TfrmOptionalParams> frmOptionalParams;

TfrmOptionalParams::TfrmOptionalParams(QWidget* Owner)
    : TKvDialog(Owner, QStringLiteral("Request parameters Optional"), QSize(563, 380)) {
  setObjectName(QStringLiteral("frmOptionalParams"));
}

// Qt's show() and exec() both go through this virtual method, so one check covers each way of
// opening. BtnOk doubles as the mark that the controls exist; hiding a dialog that was never shown
// creates nothing.
void TfrmOptionalParams::setVisible(bool Visible) {
  // Made before the dialog becomes visible, so that they are shown with it.
  if (Visible && !BtnOk)
    MakeControls();
  TKvDialog::setVisible(Visible);
}

void TfrmOptionalParams::MakeControls() {
  BtnOk = NewButton(QStringLiteral("&Ok"), QStringLiteral("BtnOk"), this);
  // The right-hand controls share the edge at 548: here 473 + 75 for Cancel, and 18 + 530 for the
  // long fields.
  FAnchors->Place(BtnOk, 392, 327, 75, 35);
  BtnCancel = NewButton(QStringLiteral("&Cancel"), QStringLiteral("BtnCancel"), this);
  FAnchors->Place(BtnCancel, 473, 327, 75, 35);

  Label1 = NewLabel(QStringLiteral("imageThumbnail"), QStringLiteral("Label1"), this);
  // Each field sits 25 below its label: 14 and 39 here, 263 and 288 for imageFile. Move the two
  // together.
  TAnchorHelper::PlaceAutoSize(Label1, 18, 14);
  Label2 = NewLabel(QStringLiteral("imageFullsize"), QStringLiteral("Label2"), this);
  TAnchorHelper::PlaceAutoSize(Label2, 18, 72);
  Label3 = NewLabel(QStringLiteral("stickerPackageId"), QStringLiteral("Label3"), this);
  TAnchorHelper::PlaceAutoSize(Label3, 18, 130);

  Edt_imageThumbnail = NewEdit(QStringLiteral("Edt_imageThumbnail"), this);
  FAnchors->Place(Edt_imageThumbnail, 18, 39, 530, 27);
  Edt_imageFullsize = NewEdit(QStringLiteral("Edt_imageFullsize"), this);
  FAnchors->Place(Edt_imageFullsize, 18, 97, 530, 27);

  // Each number field and its spinner are one control: the field with the arrows at its right edge.
  UpDown_stickerPackageId = new TKvUpDown(this);
  UpDown_stickerPackageId->setObjectName(QStringLiteral("UpDown_stickerPackageId"));
  // The field is part of the spinner, so only the spinner is placed and put in the tab order.
  Edt_stickerPackageId = UpDown_stickerPackageId->Edit();
  Edt_stickerPackageId->setObjectName(QStringLiteral("Edt_stickerPackageId"));
  FAnchors->Place(UpDown_stickerPackageId, 18, 155, 89 + 16, 27);
  UpDown_stickerId = new TKvUpDown(this);
  UpDown_stickerId->setObjectName(QStringLiteral("UpDown_stickerId"));
  Edt_stickerId = UpDown_stickerId->Edit();
  Edt_stickerId->setObjectName(QStringLiteral("Edt_stickerId"));
  FAnchors->Place(UpDown_stickerId, 18, 213, 89 + 16, 27);

  Label4 = NewLabel(QStringLiteral("stickerId"), QStringLiteral("Label4"), this);
  TAnchorHelper::PlaceAutoSize(Label4, 18, 188);
  Label5 = NewLabel(QStringLiteral("imageFile"), QStringLiteral("Label5"), this);
  TAnchorHelper::PlaceAutoSize(Label5, 18, 263);

  Edt_imageFile = NewEdit(QStringLiteral("Edt_imageFile"), this);
  Edt_imageFile->setToolTip(QStr(ImageFileHint));
  // Ends at 481, which leaves a gap of 6 before the "..." button at 487.
  FAnchors->Place(Edt_imageFile, 18, 288, 463, 27);
  Button3 = NewButton(QStringLiteral("..."), QStringLiteral("Button3"), this);
  FAnchors->Place(Button3, 487, 288, 61, 27);

  // "&Cancel" already takes C, so Clear gets L.
  btnClear = NewButton(QStringLiteral("C&lear"), QStringLiteral("btnClear"), this);
  FAnchors->Place(btnClear, 18, 327, 75, 35);

  Lbl_Link = new TKvLinkLabel(QStringLiteral("Sticker List:\n") + QStr(StickerListURL), this);
  Lbl_Link->setObjectName(QStringLiteral("Lbl_Link"));
  Lbl_Link->setWordWrap(true);
  Lbl_Link->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  FAnchors->Place(Lbl_Link, 214, 130, 334, 52);

  Button1 = NewButton(QStringLiteral("Document"), QStringLiteral("Button1"), this);
  FAnchors->Place(Button1, 449, 8, 99, 25);
  // Has to come last, as it uses the controls created above.
  ConnectControls();
}

// The tab order and the handlers of the controls MakeControls made.
void TfrmOptionalParams::ConnectControls() {
  // Each call puts its second control right after its first, so the calls must run in chain order.
  // Tabbing thus starts at Ok and Cancel, although they stand at the bottom.
  setTabOrder(BtnOk, BtnCancel);
  setTabOrder(BtnCancel, Edt_imageThumbnail);
  setTabOrder(Edt_imageThumbnail, Edt_imageFullsize);
  setTabOrder(Edt_imageFullsize, UpDown_stickerPackageId);
  setTabOrder(UpDown_stickerPackageId, UpDown_stickerId);
  setTabOrder(UpDown_stickerId, Edt_imageFile);
  setTabOrder(Edt_imageFile, Button3);
  setTabOrder(Button3, btnClear);
  setTabOrder(btnClear, Button1);
  // The dialog is not visible yet; Qt remembers this and gives Ok the focus once it is. It happens
  // at the first showing only, since this method runs once.
  BtnOk->setFocus();

  connect(BtnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(BtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnClear, &QPushButton::clicked, this, Guarded(this, &TfrmOptionalParams::btnClearClick));
  connect(Button1, &QPushButton::clicked, this, Guarded(this, &TfrmOptionalParams::Button1Click));
  connect(Button3, &QPushButton::clicked, this, Guarded(this, &TfrmOptionalParams::Button3Click));
  connect(Lbl_Link, &TKvLinkLabel::Click, this, Guarded(this, &TfrmOptionalParams::Lbl_LinkClick));
  connect(Lbl_Link, &TKvLinkLabel::MouseMove, this, Guarded(this, &TfrmOptionalParams::Lbl_LinkMouseMove));
  connect(Lbl_Link, &TKvLinkLabel::MouseLeave, this, Guarded(this, &TfrmOptionalParams::Lbl_LinkMouseLeave));
}

void TfrmOptionalParams::btnClearClick() {
  Edt_imageThumbnail->clear();
  Edt_imageFullsize->clear();
  // The number fields go back to 0 through their spinners, whereas the text fields become empty.
  UpDown_stickerPackageId->SetPosition(0);
  UpDown_stickerId->SetPosition(0);
  Edt_imageFile->clear();
}

void TfrmOptionalParams::Button1Click() {
  OpenInShell(ApiDocumentURL);
}

// Returns the same browser each time, so Button3Click can run it with one call and read its
// selection with the next.
QFileDialog* TfrmOptionalParams::OpenDialog1() {
  if (!FOpenDialog1) {
    FOpenDialog1 = new QFileDialog(this);
    FOpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    FOpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    // A name may be typed that does not exist yet; one typed without extension gets ".jpg".
    FOpenDialog1->setFileMode(QFileDialog::AnyFile);
    FOpenDialog1->setNameFilters({QStringLiteral("JPG (*.jpg)"), QStringLiteral("PNG (*.png)")});
    FOpenDialog1->selectNameFilter(QStringLiteral("JPG (*.jpg)"));
    // A typed "photo" comes back as "photo.jpg"; "photo.png" stays as it is.
    FOpenDialog1->setDefaultSuffix(QStringLiteral("jpg"));
    // Its own size shows neither the side bar nor the file list's columns in full.
    FOpenDialog1->resize(FileBrowserSize);
    // These are object names inside Qt's own file dialog. Where they are not found, as with a
    // native dialog, the pointers are null and the default widths stay.
    auto* Split = FOpenDialog1->findChild<QSplitter*>(QStringLiteral("splitter"));
    auto* Side = FOpenDialog1->findChild<QListView*>(QStringLiteral("sidebar"));
    if (Split && Side && Split->count() == 2) {
      // The widest place name plus the frame on both sides and a scroll bar. With 200, 1 and 14
      // that is 216, which beats the minimum of 170; a name of 150 gives 166, so 170 is used.
      const int SideWidth =
          std::max(FileBrowserSideBarWidth, Side->sizeHintForColumn(0) + 2 * Side->frameWidth() +
                                                Side->verticalScrollBar()->sizeHint().width());
      // The file list gets the rest: 820 - 170 = 650 at the minimum side width.
      Split->setSizes({SideWidth, FileBrowserSize.width() - SideWidth});
    }
  }
  return FOpenDialog1;
}

void TfrmOptionalParams::Button3Click() {
  // Leaving the browser without a choice keeps the path already in the field.
  if (OpenDialog1()->exec() != QDialog::Accepted)
    return;
  const QStringList Files = OpenDialog1()->selectedFiles();
  // first() needs a non-empty list, hence the check.
  if (!Files.isEmpty())
    Edt_imageFile->setText(Files.first());
}

void TfrmOptionalParams::Lbl_LinkClick() {
  OpenInShell(StickerListURL);
}

// Pairs with Lbl_LinkMouseLeave, which puts the resting look back.
void TfrmOptionalParams::Lbl_LinkMouseMove() {
  Lbl_Link->ShowHoverLook();
}

void TfrmOptionalParams::Lbl_LinkMouseLeave() {
  Lbl_Link->ShowRestingLook();
}

} // namespace kv
