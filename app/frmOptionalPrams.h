// The optional-parameters dialog: image addresses, sticker and image file of the next notification.
#pragma once

#include "KvControls.h"

#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

namespace kv {

/// Keeps its fields from one showing to the next. Confirm with "&Ok" (Alt+O) or leave with "&Cancel"
/// (or the title bar's close button, which counts as Cancel); Enter and Escape do not close it.
///
/// The dialog itself is made with the main window, its controls when it is first shown: most runs
/// never open it, and its twenty-odd controls cost a noticeable share of the program's start-up.
/// Until then the control fields below are null.
class TfrmOptionalParams : public TKvDialog {
  Q_OBJECT
public:
  explicit TfrmOptionalParams(QWidget* Owner);
  void setVisible(bool Visible) override;

  TKvButton* BtnOk = nullptr;
  TKvButton* BtnCancel = nullptr;
  /// The file-open dialog of the "..." button, made when it is first needed: building one costs
  /// about a third of the program's whole start-up, and most runs never browse for a file.
  QFileDialog* OpenDialog1();
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* Edt_imageThumbnail = nullptr;
  QLineEdit* Edt_imageFullsize = nullptr;
  QLineEdit* Edt_stickerPackageId = nullptr;
  QLineEdit* Edt_stickerId = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* Edt_imageFile = nullptr;
  TKvButton* Button3 = nullptr;
  TKvUpDown* UpDown_stickerPackageId = nullptr;
  TKvUpDown* UpDown_stickerId = nullptr;
  TKvButton* btnClear = nullptr;
  TKvLinkLabel* Lbl_Link = nullptr;
  TKvButton* Button1 = nullptr;

  void btnClearClick();
  void Button1Click();
  void Button3Click();
  void Lbl_LinkClick();
  void Lbl_LinkMouseMove();
  void Lbl_LinkMouseLeave();

private:
  void MakeControls();
  void ConnectControls();

  QFileDialog* FOpenDialog1 = nullptr; // owned as a child once made
};

/// The application's optional-parameters dialog, created at start-up; empty once the main window
/// has closed it.
extern QPointer<TfrmOptionalParams> frmOptionalParams;

/// Size the file browser opens at: room for its side bar and the file list's four columns.
inline constexpr QSize FileBrowserSize{820, 500};
/// Least width of its side bar of places; wider when a place's name needs it.
inline constexpr int FileBrowserSideBarWidth = 170;

/// Hint of the image-file field.
inline constexpr char16_t ImageFileHint[] =
    u"\t\r\nUpload a image file to the LINE server.\r\nSupported image format is png and jpeg.\r\nIf you "
    u"specified imageThumbnail ,imageFullsize and imageFile, imageFile takes precedence.\r\nThere is a limit "
    u"that you can upload to within one hour.\r\nFor more information, please see the section of the API "
    u"Rate Limit.";

} // namespace kv
