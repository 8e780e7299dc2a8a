// The program's message boxes: fitted to their title, with the causes of a failure under "Show
// Details...". The style's error box uses them too, so they depend on nothing but Qt.
#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

namespace kv {

/// Room a title bar needs beside its title: the window manager's icon and buttons.
inline constexpr int TitleBarAllowance = 100;
/// Makes the box at least as wide as its title bar needs to show the whole title.
void FitToTitle(QMessageBox& Box);
/// Shows a message box fitted to its title and waits until the user closes it; returns the button.
/// Details, when given, is the box's detailed text ("Show Details...").
int ShowMessageBox(QMessageBox::Icon Icon, const QString& Title, const QString& Text,
                   QMessageBox::StandardButtons Buttons, const QString& Details = {});

/// Answers message boxes in place of the user: it gets each box, built and fitted but not shown, and
/// returns the button pressed (a QMessageBox::StandardButton). For tests, which then read what a box
/// says without reaching into a modal window. An empty hook (the default) shows the boxes.
using TMessageBoxHook = std::function<int(QMessageBox& Box)>;
void SetMessageBoxHook(TMessageBoxHook Hook);

} // namespace kv
