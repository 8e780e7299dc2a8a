// The program's two pictures, drawn at run time so that no binary artwork is needed.
#pragma once

#include <QByteArray>
#include <QIcon>
#include <QPainterPath>
#include <QPixmap>

namespace kv {

/// The service's green, used as the discs' colour.
inline constexpr QRgb IconGreen = 0xFF00B900;

/// A white bell outline on a green disc, Size x Size pixels (the main window shows it at 48).
QPixmap BellPicture(int Size = 48);
/// The speech bubble's outline on the 48-unit grid of the pictures: an ellipse with a tail.
QPainterPath SpeechBubbleShape();
/// A white speech bubble on a green disc at Size x Size pixels.
QPixmap SpeechBubblePicture(int Size);
/// The same drawing as scalable vector graphics (a 48 x 48 SVG document), for the icon theme.
QByteArray SpeechBubbleSvg();
/// The application icon: the speech bubble at 48, 32, 24 and 16 pixels.
QIcon ApplicationIcon();

} // namespace kv
