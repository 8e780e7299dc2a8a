#include "KvControls.h"

#include <QEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QShowEvent>
#include <QStyleOptionSpinBox>
#include <QStylePainter>
#include <QStyleOptionFocusRect>
#include <QWindow>

#include <algorithm>

namespace kv {

QFont WindowFont() {
  // Asked once: each question goes through fontconfig's substitution rules afresh.
  static const bool HasTahoma = QFontDatabase::hasFamily(QStringLiteral("Tahoma"));
  QFont Font;
  if (HasTahoma) {
    Font.setFamily(QStringLiteral("Tahoma"));
  } else {
    // DejaVu Sans in its condensed width is the nearest to Tahoma's among the faces Debian ships; the
    // stretch asks for that face itself (a plain "DejaVu Sans Condensed" family would be widened back).
    Font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
    Font.setStretch(QFont::SemiCondensed);
  }
  Font.setStyleHint(QFont::SansSerif);
  Font.setPixelSize(16);
  return Font;
}

TAnchorHelper::TAnchorHelper(QWidget* Parent, QSize DesignSize)
    : QObject(Parent), FParent(Parent), FDesignSize(DesignSize) {
  Parent->installEventFilter(this);
}

void TAnchorHelper::Place(QWidget* Control, int Left, int Top, int Width, int Height, TAnchors Anchors) {
  FItems.append({Control, QRect(Left, Top, Width, Height), Anchors});
  Arrange(FParent->size());
}

void TAnchorHelper::PlaceAutoSize(QWidget* Control, int Left, int Top) {
  Control->move(Left, Top);
  Control->adjustSize();
}

bool TAnchorHelper::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FParent && Event->type() == QEvent::Resize)
    Arrange(FParent->size());
  return QObject::eventFilter(Watched, Event);
}

void TAnchorHelper::Arrange(QSize ParentSize) {
  const int Dx = ParentSize.width() - FDesignSize.width();
  const int Dy = ParentSize.height() - FDesignSize.height();
  // One axis: stretch between two anchored edges, follow the far edge alone, or keep the centre's
  // relative place when anchored on neither side.
  auto Axis = [](int Pos, int Extent, int Delta, bool Near, bool Far) {
    if (Near && Far)
      return std::pair{Pos, Extent + Delta};
    if (Far)
      return std::pair{Pos + Delta, Extent};
    if (Near)
      return std::pair{Pos, Extent};
    return std::pair{Pos + Delta / 2, Extent};
  };
  for (const TItem& Item : FItems) {
    if (!Item.Control)
      continue;
    const auto [X, W] =
        Axis(Item.Design.x(), Item.Design.width(), Dx, Item.Anchors & akLeft, Item.Anchors & akRight);
    const auto [Y, H] =
        Axis(Item.Design.y(), Item.Design.height(), Dy, Item.Anchors & akTop, Item.Anchors & akBottom);
    Item.Control->setGeometry(X, Y, std::max(W, 0), std::max(H, 0));
  }
}

TKvButton::TKvButton(const QString& Caption, QWidget* Parent) : QPushButton(Caption, Parent) {
  setAutoDefault(false);
  setDefault(false);
}

void TKvButton::keyPressEvent(QKeyEvent* Event) {
  if ((Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) && !Event->isAutoRepeat() &&
      (Event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    Event->accept();
    click();
    return;
  }
  QPushButton::keyPressEvent(Event);
}

TKvLinkLabel::TKvLinkLabel(const QString& Caption, QWidget* Parent) : QLabel(Caption, Parent) {
  setTextFormat(Qt::PlainText);
  setMouseTracking(true);
}

void TKvLinkLabel::ShowHoverLook() {
  QFont Font = font();
  Font.setUnderline(true);
  setFont(Font);
  // A label paints with the text role that goes with its parent's background (the button text on a
  // window painted as a button face), so the link colour is given to that role as well.
  QPalette Palette = palette();
  Palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
  Palette.setColor(foregroundRole(), QColor(0, 0, 255));
  setPalette(Palette);
  setCursor(Qt::PointingHandCursor);
}

void TKvLinkLabel::ShowRestingLook() {
  QFont Font = font();
  Font.setUnderline(false);
  setFont(Font);
  // An empty palette resolves nothing, so the label takes its colours from its parent again.
  setPalette(QPalette());
  unsetCursor();
}

void TKvLinkLabel::mouseMoveEvent(QMouseEvent* Event) {
  QLabel::mouseMoveEvent(Event);
  emit MouseMove();
}

void TKvLinkLabel::leaveEvent(QEvent* Event) {
  QLabel::leaveEvent(Event);
  emit MouseLeave();
}

void TKvLinkLabel::mousePressEvent(QMouseEvent* Event) {
  QLabel::mousePressEvent(Event);
  FPressed = Event->button() == Qt::LeftButton;
}

void TKvLinkLabel::mouseReleaseEvent(QMouseEvent* Event) {
  QLabel::mouseReleaseEvent(Event);
  const bool Clicked =
      FPressed && Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint());
  FPressed = false;
  if (Clicked)
    emit Click();
}

TKvUpDown::TKvUpDown(QWidget* Parent) : QSpinBox(Parent) {
  setRange(0, 100);
  setSingleStep(1);
  setWrapping(false);
  setValue(0);
  // The value follows the field only when typing ends; text that is not a number from 0 to 100 then
  // falls back to the last valid value.
  setKeyboardTracking(false);
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
}

int TKvUpDown::Position() const {
  const QString Text = lineEdit()->text().trimmed();
  bool Ok = false;
  const int Typed = Text.toInt(&Ok, 10);
  const bool AllDigits = !Text.isEmpty() && std::all_of(Text.begin(), Text.end(),
                                                        [](QChar C) { return C >= u'0' && C <= u'9'; });
  if (AllDigits && Ok && Typed >= minimum() && Typed <= maximum())
    return Typed;
  return value();
}

void TKvUpDown::SetPosition(int Value) {
  setValue(Value);
  // setValue leaves the text alone when the value is unchanged but the field holds other typing.
  lineEdit()->setText(textFromValue(value()));
}

void TKvUpDown::paintEvent(QPaintEvent*) {
  // The style draws a spinner's frame a pixel inside its top and bottom edges, which leaves it two
  // pixels shorter than a text field of the same height beside it: it is asked to draw over a rectangle
  // that much taller, so that the frame lies on the control's own edges.
  QStyleOptionSpinBox Option;
  initStyleOption(&Option);
  Option.rect.adjust(0, -SpinFrameInset, 0, SpinFrameInset);
  QStylePainter Painter(this);
  Painter.drawComplexControl(QStyle::CC_SpinBox, Option);
}

QValidator::State TKvUpDown::validate(QString& Input, int& Pos) const {
  // Let anything be typed; what is not a valid number is only an unfinished entry.
  const QValidator::State State = QSpinBox::validate(Input, Pos);
  return State == QValidator::Invalid ? QValidator::Intermediate : State;
}

TKvDialog::TKvDialog(QWidget* Owner, const QString& Caption, QSize ClientSize) : QDialog(Owner) {
  // A title and a close button only: no minimise button (a minimised modal dialog would take the
  // whole program out of sight with it) and no maximise button for a dialog of fixed size.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setWindowTitle(Caption);
  setFont(WindowFont());
  setFixedSize(ClientSize);
  FAnchors = new TAnchorHelper(this, ClientSize);
}

void TKvDialog::showEvent(QShowEvent* Event) {
  if (!Event->spontaneous())
    CentreOnOwner();
  QDialog::showEvent(Event);
}

void TKvDialog::CentreOnOwner() {
  QWidget* Owner = parentWidget() ? parentWidget()->window() : nullptr;
  if (!Owner || !Owner->isVisible())
    return;
  // The whole frame, title bar included, is centred on the owner's whole frame. Until the dialog has
  // been shown once its frame is unknown, and the owner's frame is the best estimate of it.
  QMargins Frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  if (Frame.isNull() && Owner->windowHandle())
    Frame = Owner->windowHandle()->frameMargins();
  QRect Target(QPoint(), size().grownBy(Frame));
  Target.moveCenter(Owner->frameGeometry().center());
  // Placed by its client area: a window's position given by its frame is taken for its client area's
  // while the window has not been shown yet, which would put it a title bar's height too high.
  setGeometry(QRect(Target.topLeft() + QPoint(Frame.left(), Frame.top()), size()));
}

void TKvDialog::keyPressEvent(QKeyEvent* Event) {
  // QDialog would reject on Escape; this dialog closes only through its buttons or its title bar.
  if (Event->key() == Qt::Key_Escape) {
    Event->accept();
    return;
  }
  QDialog::keyPressEvent(Event);
}

TKvTabBar::TKvTabBar(QWidget* Parent) : QTabBar(Parent) {}

void TKvTabBar::paintEvent(QPaintEvent* Event) {
  QTabBar::paintEvent(Event);
  if (!hasFocus() || currentIndex() < 0)
    return;
  // The style's own focus mark on a tab is a faint dotted line: a frame in the highlight colour shows
  // clearly which tab control the keyboard is on.
  QPainter Painter(this);
  QPen Pen(palette().color(QPalette::Highlight), FocusFrameWidth);
  Pen.setJoinStyle(Qt::MiterJoin);
  Painter.setPen(Pen);
  const int Inset = FocusFrameWidth / 2 + 2;
  Painter.drawRect(QRectF(tabRect(currentIndex())).adjusted(Inset, Inset, -Inset, -Inset));
}

TKvPageControl::TKvPageControl(QWidget* Parent) : QTabWidget(Parent) {
  setTabBar(new TKvTabBar(this));
}

QLabel* NewLabel(const QString& Caption, const QString& Name, QWidget* Parent) {
  auto* Label = new QLabel(Caption, Parent);
  Label->setObjectName(Name);
  Label->setTextFormat(Qt::PlainText);
  return Label;
}

TKvButton* NewButton(const QString& Caption, const QString& Name, QWidget* Parent) {
  auto* Button = new TKvButton(Caption, Parent);
  Button->setObjectName(Name);
  return Button;
}

QLineEdit* NewEdit(const QString& Name, QWidget* Parent) {
  auto* Edit = new QLineEdit(Parent);
  Edit->setObjectName(Name);
  return Edit;
}

} // namespace kv
