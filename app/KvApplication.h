// The application object and its default exception handling.
#pragma once

#include "KvMessageBox.h"

#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <string>
#include <string_view>

namespace kv {

/// The application's title: the executable's file name cut at its first dot, every character after
/// the first in lower case ("KvLineNotify" gives "Kvlinenotify").
QString ApplicationTitleFor(const QString& ExecutableFileName);
/// The title of the running program, from its executable's file name.
QString ApplicationTitle();

/// The text of the exception box: the message, with a full stop appended when its last character
/// has a code greater than that of "." (so "...server." and "...!" stay as they are).
QString ExceptionBoxText(const QString& Message);

/// The messages of the causes nested in the exception (std::throw_with_nested), outermost first, one
/// a line; empty when it has none.
QString ExceptionCauses(std::exception_ptr E);

/// Shows the default exception box for the exception: error icon, one OK button, titled with the
/// application's title; its causes, if any, under "Show Details..." (the box's detailed text). Waits
/// until the user closes it.
void HandleException(std::exception_ptr E);
/// The same box, MoreDetails added below the causes.
void HandleException(std::exception_ptr E, const QString& MoreDetails);

/// Wraps a handler so that an exception leaving it reaches the default exception box right at the
/// handler's edge, instead of unwinding through the toolkit's own frames.
template <class TObj> auto Guarded(TObj* Obj, void (TObj::*Method)()) {
  return [Obj, Method] {
    try {
      (Obj->*Method)();
    } catch (...) {
      HandleException(std::current_exception());
    }
  };
}

/// Gives the application its version (the project's) and ties its windows to the desktop program's
/// .desktop file. Works before the application object exists.
void DescribeApplication();

/// QApplication with the program's description, its icon and a last-resort catch: any exception that leaves
/// an event handler is shown in the default exception box, and the program goes on.
class TKvApplication : public QApplication {
  Q_OBJECT
public:
  TKvApplication(int& Argc, char** Argv);
  bool notify(QObject* Receiver, QEvent* Event) override;
};

/// Conversions between the library's UTF-16 strings and QString.
inline QString QStr(std::u16string_view S) {
  return QString(reinterpret_cast<const QChar*>(S.data()), static_cast<qsizetype>(S.size()));
}
inline std::u16string U16(const QString& S) {
  return S.toStdU16String();
}

} // namespace kv
