// The program's two pictures, drawn at run time so that no binary artwork is needed.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace kv {

/// The service's green, used as the discs' colour.
inline constexpr QRgb IconGreen = 0xFF00B900;

/// A white bell outline on a green disc, Size x Size pixels (the main window shows it at 48).
QPixmap BellPicture(int Size = 48);
/// A white speech bubble on a green disc at Size x Size pixels.
QPixmap SpeechBubblePicture(int Size);
/// The application icon: the speech bubble at 48, 32, 24 and 16 pixels.
QIcon ApplicationIcon();

} // namespace kv
