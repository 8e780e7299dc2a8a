// Named visual styles carried in the program's resources.
#pragma once

#include <QString>

namespace kv {

/// Looks up visual styles by name among the program's resources. A style is a base widget style, a
/// palette and a style sheet, kept under ":/styles/<name>/".
class TStyleManager {
public:
  /// Applies the style called Name to the whole application. When no such style exists it shows an
  /// error box ("Style '<name>' not found", one Close button) if ShowErrorDialog is set, leaves the
  /// current look alone and returns false.
  static bool TrySetStyle(const QString& Name, bool ShowErrorDialog = true);
  /// True when the resources hold a style called Name.
  static bool IsValidStyle(const QString& Name);
  /// Name of the style last applied by TrySetStyle (empty for the system's look).
  static QString ActiveStyleName();

private:
  static QString FActiveStyleName;
};

} // namespace kv
