// Small building blocks shared by the program's three windows.
#pragma once

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>

namespace kv {

/// The windows' font: Tahoma with a character height of 16 pixels, or a close sans-serif face where
/// Tahoma is absent.
QFont WindowFont();

/// Edges of its parent that a control keeps its distance to when the parent is resized.
enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;
inline constexpr TAnchors DefaultAnchors = akLeft | akTop;
inline constexpr TAnchors AllAnchors = akLeft | akTop | akRight | akBottom;

/// Places the controls of one parent at their design coordinates (96 dots per inch, which are Qt's
/// device-independent pixels, so high-DPI scaling applies) and keeps each anchored edge at its
/// distance from the same edge of the parent when the parent changes size. An edge pair anchored on
/// both sides stretches; one anchored only on the far side moves.
class TAnchorHelper : public QObject {
  Q_OBJECT
public:
  /// DesignSize is the parent's client size that the coordinates were laid out for.
  TAnchorHelper(QWidget* Parent, QSize DesignSize);

  void Place(QWidget* Control, int Left, int Top, int Width, int Height, TAnchors Anchors = DefaultAnchors);
  /// Places a control that sizes itself to its content (a label) at Left, Top.
  static void PlaceAutoSize(QWidget* Control, int Left, int Top);

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  struct TItem {
    QPointer<QWidget> Control;
    QRect Design;
    TAnchors Anchors;
  };
  void Arrange(QSize ParentSize);

  QWidget* FParent;
  QSize FDesignSize;
  QList<TItem> FItems;
};

/// A push button that Enter presses while it has the focus, as on the desktop this program comes
/// from. It is never a default button, so Enter elsewhere in a window does not press it.
class TKvButton : public QPushButton {
  Q_OBJECT
public:
  TKvButton(const QString& Caption, QWidget* Parent);

protected:
  void keyPressEvent(QKeyEvent* Event) override;
};

/// A label that acts as a link: it reports pointer movement over it, the pointer leaving it and
/// clicks, and it knows the two looks of a link. The windows' handlers decide what a click opens.
class TKvLinkLabel : public QLabel {
  Q_OBJECT
public:
  TKvLinkLabel(const QString& Caption, QWidget* Parent);

  /// Hover look: underlined, pure blue (0, 0, 255), hand pointer.
  void ShowHoverLook();
  /// Resting look: no underline, the default text colour, the default arrow pointer.
  void ShowRestingLook();

signals:
  void MouseMove();
  void MouseLeave();
  void Click();

protected:
  void mouseMoveEvent(QMouseEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

private:
  bool FPressed = false;
};

/// A number field with up-down arrows against its right edge: 0 to 100 in steps of 1, not wrapping.
/// The field takes any typing; Position() is the field's text when that is a whole number from 0 to
/// 100, and otherwise the last valid value (0 until one has been set).
class TKvUpDown : public QSpinBox {
  Q_OBJECT
public:
  explicit TKvUpDown(QWidget* Parent);

  int Position() const;
  void SetPosition(int Value);
  /// The number field inside the spinner.
  QLineEdit* Edit() const { return lineEdit(); }

protected:
  QValidator::State validate(QString& Input, int& Pos) const override;
  void paintEvent(QPaintEvent* Event) override;

private:
  static constexpr int SpinFrameInset = 1;
};

/// A modal dialog with a fixed border and the windows' font, laid out for ClientSize. Neither Enter
/// nor Escape closes it (it has no default or cancel button); the title bar's close button rejects
/// it, like Cancel.
class TKvDialog : public QDialog {
  Q_OBJECT
public:
  TKvDialog(QWidget* Owner, const QString& Caption, QSize ClientSize);

protected:
  void showEvent(QShowEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

  TAnchorHelper* FAnchors;

private:
  /// Centres the dialog's frame on its owner window's frame, on every showing.
  void CentreOnOwner();
};

/// A tab bar whose keyboard focus is plain to see: a frame in the highlight colour inside the
/// current tab while the bar has the focus.
class TKvTabBar : public QTabBar {
  Q_OBJECT
public:
  explicit TKvTabBar(QWidget* Parent);
  static constexpr int FocusFrameWidth = 2;

protected:
  void paintEvent(QPaintEvent* Event) override;
};

/// A tab control whose tab bar shows the keyboard focus plainly (TKvTabBar).
class TKvPageControl : public QTabWidget {
  Q_OBJECT
public:
  explicit TKvPageControl(QWidget* Parent);
};

/// Controls made with their object name set and plain-text captions.
QLabel* NewLabel(const QString& Caption, const QString& Name, QWidget* Parent);
TKvButton* NewButton(const QString& Caption, const QString& Name, QWidget* Parent);
QLineEdit* NewEdit(const QString& Name, QWidget* Parent);

} // namespace kv
