#include "KvMessageBox.h"

#include <QGridLayout>
#include <QSpacerItem>

namespace kv {

namespace {
TMessageBoxHook& Hook() {
  static TMessageBoxHook Instance;
  return Instance;
}
} // namespace

void SetMessageBoxHook(TMessageBoxHook Hook_) {
  Hook() = std::move(Hook_);
}

void FitToTitle(QMessageBox& Box) {
  // The box sizes itself to its text alone, which can leave too little title bar for the title.
  // Beside the title's own width the bar holds the window manager's icon and buttons.
  const int Needed = Box.fontMetrics().horizontalAdvance(Box.windowTitle()) + TitleBarAllowance;
  if (auto* Grid = qobject_cast<QGridLayout*>(Box.layout()))
    Grid->addItem(new QSpacerItem(Needed, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), Grid->rowCount(), 0,
                  1, Grid->columnCount());
}

int ShowMessageBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text,
                   QMessageBox::StandardButtons Buttons, const QString& Details) {
  QMessageBox Box(Icon, Title, Text, Buttons);
  if (!Details.isEmpty())
    Box.setDetailedText(Details);
  FitToTitle(Box);
  if (Hook())
    return Hook()(Box);
  return Box.exec();
}

} // namespace kv
