#include "KvApplication.h"

#include "KvClasses.h"
#include "KvConfig.h"
#include "KvControls.h"
#include "KvIcons.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QStringList>

namespace kv {

QString ApplicationTitleFor(const QString& ExecutableFileName) {
  QString Name = QFileInfo(ExecutableFileName).fileName();
  const qsizetype Dot = Name.indexOf(u'.');
  if (Dot >= 0)
    Name.truncate(Dot);
  if (Name.size() > 1)
    Name = Name.left(1) + Name.mid(1).toLower();
  return Name;
}

QString ApplicationTitle() {
  return ApplicationTitleFor(QCoreApplication::applicationFilePath());
}

QString ExceptionBoxText(const QString& Message) {
  if (!Message.isEmpty() && Message.back() > u'.')
    return Message + u'.';
  return Message;
}

namespace {
QString MessageOf(std::exception_ptr E) {
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& Ex) {
    return QStr(ExceptionMessage(Ex));
  } catch (...) {
    return QStringLiteral("Unknown exception");
  }
}
/// Appends the message of each exception nested in E to Lines, outermost first.
void AddCauses(const std::exception& E, QStringList& Lines) {
  try {
    std::rethrow_if_nested(E);
  } catch (const std::exception& Cause) {
    Lines.append(QStr(ExceptionMessage(Cause)));
    AddCauses(Cause, Lines);
  } catch (...) {
  }
}
} // namespace

QString ExceptionCauses(std::exception_ptr E) {
  QStringList Lines;
  try {
    std::rethrow_exception(E);
  } catch (const std::exception& Ex) {
    AddCauses(Ex, Lines);
  } catch (...) {
  }
  return Lines.join(u'\n');
}

void HandleException(std::exception_ptr E) {
  HandleException(E, QString());
}

void HandleException(std::exception_ptr E, const QString& MoreDetails) {
  // The fixed text stays the box's; what went wrong is there for a user who asks.
  QString Details = ExceptionCauses(E);
  if (!MoreDetails.isEmpty())
    Details += (Details.isEmpty() ? QString() : QStringLiteral("\n")) + MoreDetails;
  ShowMessageBox(QMessageBox::Critical, ApplicationTitle(), ExceptionBoxText(MessageOf(E)), QMessageBox::Ok,
                 Details);
}

void DescribeApplication() {
  QCoreApplication::setApplicationVersion(QString::fromLatin1(ProgramVersion));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopAppId));
}

TKvApplication::TKvApplication(int& Argc, char** Argv) : QApplication(Argc, Argv) {
  DescribeApplication();
  setWindowIcon(ApplicationIcon());
  // Every control uses the windows' font. Setting it here as well as on each window also covers the
  // toolkit's inner containers (a tab control's page stack), which a style sheet cuts off from their
  // window's font.
  setFont(WindowFont());
}

bool TKvApplication::notify(QObject* Receiver, QEvent* Event) {
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    HandleException(std::current_exception());
    return false;
  }
}

} // namespace kv
