/*
 * Applies a named look to the whole application from files in the program's resources. TrySetStyle
 * first checks that the style's style.ini exists, then sets the widget style, the palette and the
 * style sheet in that order, and records the name last. The same settings list serves twice: once
 * for the widget style and once for the colour roles.
 */
#include "KvStyles.h"

#include "KvMessageBox.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QMetaEnum>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

// Resources linked from a static library must be registered by hand (outside any namespace).
static void InitStyleResources() {
  Q_INIT_RESOURCE(KvLineNotify);
}

namespace kv {

QString TStyleManager::FActiveStyleName;

namespace {
QString StyleFolder(const QString& Name) {
  return QStringLiteral(":/styles/") + Name + u'/';
}

QByteArray ReadResource(const QString& Path) {
  QFile File(Path);
  // A file that cannot be opened reads as empty, so a style without a style.qss clears the sheet
  // of the style before it.
  if (!File.open(QIODevice::ReadOnly))
    return {};
  return File.readAll();
}

// "Key = value" lines; blank lines and lines starting with ';' are skipped.
QList<std::pair<QString, QString>> ReadSettings(const QByteArray& Text) {
  QList<std::pair<QString, QString>> Out;
  for (const QByteArray& RawLine : Text.split('\n')) {
    const QString Line = QString::fromUtf8(RawLine).trimmed();
    const qsizetype Eq = Line.indexOf(u'=');
    if (Line.isEmpty() || Line.startsWith(u';') || Eq < 0)
      continue;
    // Only the first '=' separates, so a value may contain more of them. Trimming also removes the
    // carriage return of a CRLF line.
    Out.append({Line.left(Eq).trimmed(), Line.mid(Eq + 1).trimmed()});
  }
  return Out;
}

// Every key that names a colour role ("Window", "ButtonText"...) sets that role in all colour groups.
QPalette ReadPalette(const QList<std::pair<QString, QString>>& Settings, const QPalette& Base) {
  QPalette Palette = Base;
  const QMetaEnum Roles = QMetaEnum::fromType<QPalette::ColorRole>();
  for (const auto& [Key, Value] : Settings) {
    bool Ok = false;
    const int Role = Roles.keyToValue(Key.toLatin1().constData(), &Ok);
    const QColor Colour = QColor::fromString(Value);
    // Keys that are not colour roles, such as WidgetStyle, and values that are not colours are
    // passed over without an error.
    if (Ok && Colour.isValid())
      Palette.setColor(static_cast<QPalette::ColorRole>(Role), Colour);
  }
  return Palette;
}
} // namespace

bool TStyleManager::IsValidStyle(const QString& Name) {
  // TrySetStyle relies on this call too: it checks the name here before it reads any resource.
  InitStyleResources();
  return !Name.isEmpty() && QFile::exists(StyleFolder(Name) + QStringLiteral("style.ini"));
}

QString TStyleManager::ActiveStyleName() {
  return FActiveStyleName;
}

bool TStyleManager::TrySetStyle(const QString& Name, bool ShowErrorDialog) {
  if (!IsValidStyle(Name)) {
    if (ShowErrorDialog) {
      ShowMessageBox(QMessageBox::Critical, QStringLiteral("Error"),
                     QStringLiteral("Style '%1' not found").arg(Name), QMessageBox::Close);
    }
    return false;
  }
  const QString Folder = StyleFolder(Name);
  const auto Settings = ReadSettings(ReadResource(Folder + QStringLiteral("style.ini")));
  for (const auto& [Key, Value] : Settings)
    if (Key == u"WidgetStyle")
      if (QStyle* Style = QStyleFactory::create(Value))
        QApplication::setStyle(Style);
  // This must follow the change of widget style, whose standard palette is the base. Roles the
  // settings leave out return to that standard instead of keeping the previous style's colours.
  QApplication::setPalette(ReadPalette(Settings, QApplication::style()->standardPalette()));
  qApp->setStyleSheet(QString::fromUtf8(ReadResource(Folder + QStringLiteral("style.qss"))));
  FActiveStyleName = Name;
  return true;
}

} // namespace kv
