/*
 * Draws a bell and a speech bubble in white on a green disc, in coordinates of a 48-unit grid.
 * Both pixmap functions start from BeginGreenDisc, which hands them an active painter that they
 * must finish with and end. One bubble outline feeds the pixmaps and the SVG text, so a change to
 * it reaches both. The disc is written out twice, in BeginGreenDisc and in the SVG text, and the
 * two must be kept in step.
 */
#include "KvIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace kv {

namespace {
// A transparent square with an antialiased green disc filling it; Painter is left active on Picture
// and scaled so that the caller draws on a 48-unit grid at any size.
void BeginGreenDisc(int Size, QPainter& Painter, QPixmap& Picture) {
  // The pixmap is replaced before the painter begins on it, and filled because a new pixmap's
  // pixels are uninitialised.
  Picture = QPixmap(Size, Size);
  Picture.fill(Qt::transparent);
  Painter.begin(&Picture);
  Painter.setRenderHint(QPainter::Antialiasing);
  // Dividing by 48.0 keeps the fraction: size 16 scales by a third, where integer division would
  // give 0.
  Painter.scale(Size / 48.0, Size / 48.0);
  Painter.setPen(Qt::NoPen);
  Painter.setBrush(QColor::fromRgba(IconGreen));
  // Half a unit is left free on each side: centre 24, radius 23.5, the same figures as the SVG
  // circle.
  Painter.drawEllipse(QRectF(0.5, 0.5, 47, 47));
}
} // namespace

QPixmap BellPicture(int Size) {
  QPixmap Picture;
  QPainter Painter;
  BeginGreenDisc(Size, Painter, Picture);

  QPainterPath Bell;
  Bell.moveTo(12.5, 32.5);
  Bell.cubicTo(15.5, 29.5, 15.5, 26, 15.5, 21.5);
  Bell.cubicTo(15.5, 16, 19.5, 12.5, 24, 12.5);
  Bell.cubicTo(28.5, 12.5, 32.5, 16, 32.5, 21.5);
  Bell.cubicTo(32.5, 26, 32.5, 29.5, 35.5, 32.5);
  Bell.closeSubpath();
  // The clapper below the rim and the loop on top.
  Bell.moveTo(20.5, 34.5);
  // The arc starts at the left end of its box, (20.5, 34.5), exactly where moveTo stands, so no
  // joining line appears. The sweep runs counterclockwise, through the bottom.
  Bell.arcTo(QRectF(20.5, 31, 7, 7), 180, 180);
  Bell.addEllipse(QRectF(22, 8.5, 4, 4));

  QPen Pen(Qt::white, 2.6);
  Pen.setJoinStyle(Qt::RoundJoin);
  Pen.setCapStyle(Qt::RoundCap);
  Painter.setPen(Pen);
  Painter.setBrush(Qt::NoBrush);
  Painter.drawPath(Bell);
  Painter.end();
  return Picture;
}

QPainterPath SpeechBubbleShape() {
  QPainterPath Bubble;
  Bubble.addEllipse(QRectF(8, 10, 32, 24));
  QPainterPath Tail;
  Tail.moveTo(15, 29);
  Tail.lineTo(12, 39);
  Tail.lineTo(24, 32);
  Tail.closeSubpath();
  // The tail's base lies inside the ellipse. Uniting the two gives a single outline; merely adding
  // the tail would leave the overlap unfilled under the path's default odd-even rule.
  return Bubble.united(Tail);
}

QPixmap SpeechBubblePicture(int Size) {
  QPixmap Picture;
  QPainter Painter;
  BeginGreenDisc(Size, Painter, Picture);
  Painter.setBrush(Qt::white);
  Painter.drawPath(SpeechBubbleShape());
  Painter.end();
  return Picture;
}

QByteArray SpeechBubbleSvg() {
  // The disc of BeginGreenDisc and the outline of SpeechBubbleShape, element by element.
  const QPainterPath Shape = SpeechBubbleShape();
  QString Data;
  const auto Point = [](double X, double Y) {
    return QString::number(X, 'g', 6) + u' ' + QString::number(Y, 'g', 6);
  };
  for (int I = 0; I < Shape.elementCount(); ++I) {
    const QPainterPath::Element E = Shape.elementAt(I);
    if (E.isMoveTo()) {
      // A later subpath first closes the one before it; the last is closed after the loop.
      Data += (I ? QStringLiteral("Z M") : QStringLiteral("M")) + Point(E.x, E.y);
    } else if (E.isLineTo()) {
      Data += u'L' + Point(E.x, E.y);
    } else if (E.isCurveTo()) {
      // A cubic curve takes three consecutive elements: the first control point, the second and
      // the end point. The index then skips the two already read.
      const QPainterPath::Element C2 = Shape.elementAt(I + 1);
      const QPainterPath::Element End = Shape.elementAt(I + 2);
      Data += u'C' + Point(E.x, E.y) + u' ' + Point(C2.x, C2.y) + u' ' + Point(End.x, End.y);
      I += 2;
    }
  }
  Data += u'Z';
  const QString Green = QColor::fromRgba(IconGreen).name();
  const QString Rule =
      Shape.fillRule() == Qt::WindingFill ? QStringLiteral("nonzero") : QStringLiteral("evenodd");
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\" viewBox=\"0 0 48 48\">\n"
             "  <circle cx=\"24\" cy=\"24\" r=\"23.5\" fill=\"%1\"/>\n"
             "  <path fill=\"#ffffff\" fill-rule=\"%2\" d=\"%3\"/>\n"
             "</svg>\n")
      .arg(Green, Rule, Data)
      .toUtf8();
}

QIcon ApplicationIcon() {
  QIcon Icon;
  for (int Size : {48, 32, 24, 16})
    Icon.addPixmap(SpeechBubblePicture(Size));
  return Icon;
}

} // namespace kv
