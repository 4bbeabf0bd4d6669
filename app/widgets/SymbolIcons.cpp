/*
 * Draws the toolbar symbols from a table that maps each name to a painting function. symbolIcon
 * finds the painter, gives it a transparent canvas with a round pen in the ink colour, and wraps
 * the result in an icon. A painter may replace that pen, and those that start with drawCircle do.
 * SymbolToolButton remembers its symbol's name, so that it can have it drawn again in a new
 * colour.
 */
#include "app/widgets/SymbolIcons.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

#include <functional>
#include <map>

namespace qm::app {

namespace {

using SymbolPainter = std::function<void(QPainter&, const QColor& ink)>;

// Every symbol is drawn on a 64 x 64 canvas.
constexpr int symbolCanvas = 64;

// The ends lie 14 units behind the tip. With tipX 14 pointing left, the line runs from (28, 14)
// through (14, 32) to (28, 50).
void drawChevron(QPainter& painter, qreal tipX, bool pointsLeft) {
    const qreal back = pointsLeft ? 14 : -14;
    QPainterPath path;
    path.moveTo(tipX + back, 14);
    path.lineTo(tipX, 32);
    path.lineTo(tipX + back, 50);
    painter.drawPath(path);
}

// Leaves its 4-wide pen in the painter for whatever is drawn next, but clears the brush so that
// later paths are not filled. With that pen the ring reaches from 4 to 60, inside the canvas.
void drawCircle(QPainter& painter, const QColor& ink, bool filled) {
    painter.setBrush(filled ? QBrush(QColor(0x0A, 0x84, 0xFF)) : Qt::NoBrush);
    painter.setPen(QPen(filled ? QColor(0x0A, 0x84, 0xFF) : ink, 4));
    painter.drawEllipse(QRectF(6, 6, 52, 52));
    painter.setBrush(Qt::NoBrush);
}

void drawUpBackwardArrow(QPainter& painter) {
    QPainterPath path;
    path.moveTo(42, 42);
    path.lineTo(22, 22);
    path.moveTo(22, 36);
    path.lineTo(22, 22);
    path.lineTo(36, 22);
    painter.drawPath(path);
}

// Built on the first call and shared by all later ones.
const std::map<QString, SymbolPainter>& symbolPainters() {
    static const std::map<QString, SymbolPainter> painters = {
        {"chevron.backward.2",
         [](QPainter& p, const QColor&) {
             drawChevron(p, 14, true);
             drawChevron(p, 32, true);
         }},
        {"chevron.forward.2",
         [](QPainter& p, const QColor&) {
             drawChevron(p, 32, false);
             drawChevron(p, 50, false);
         }},
        {"arrow.clockwise",
         [](QPainter& p, const QColor&) {
             // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. This
             // one starts at 80 degrees and sweeps 300 clockwise, leaving a gap of 60 by the
             // arrowhead.
             p.drawArc(QRectF(12, 12, 40, 40), 80 * 16, -300 * 16);
             QPainterPath head;
             head.moveTo(30, 4);
             head.lineTo(40, 12);
             head.lineTo(30, 20);
             p.drawPath(head);
         }},
        {"play.circle",
         [](QPainter& p, const QColor& ink) {
             drawCircle(p, ink, false);
             QPolygonF triangle({QPointF(26, 20), QPointF(26, 44), QPointF(46, 32)});
             p.setBrush(ink);
             p.drawPolygon(triangle);
         }},
        {"stop.circle.fill",
         [](QPainter& p, const QColor& ink) {
             drawCircle(p, ink, true);
             p.setPen(Qt::NoPen);
             p.setBrush(Qt::white);
             p.drawRect(QRectF(22, 22, 20, 20));
         }},
        {"arrow.up.backward.circle",
         [](QPainter& p, const QColor& ink) {
             drawCircle(p, ink, false);
             drawUpBackwardArrow(p);
         }},
        {"arrow.up.backward.circle.fill",
         [](QPainter& p, const QColor& ink) {
             drawCircle(p, ink, true);
             // Replaces the blue pen drawCircle left behind; with it the arrow would vanish into
             // the blue disc.
             p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
             drawUpBackwardArrow(p);
         }},
        {"x.circle",
         [](QPainter& p, const QColor& ink) {
             drawCircle(p, ink, false);
             p.drawLine(QLineF(23, 23, 41, 41));
             p.drawLine(QLineF(41, 23, 23, 41));
         }},
    };
    return painters;
}

}  // namespace

bool hasSymbolIcon(const QString& name) {
    return symbolPainters().count(name) > 0;
}

// Takes the application palette as it is now; the icon does not follow later changes.
QIcon symbolIcon(const QString& name) {
    return symbolIcon(name, QApplication::palette().color(QPalette::WindowText));
}

QIcon symbolIcon(const QString& name, const QColor& ink) {
    const auto found = symbolPainters().find(name);
    if (found == symbolPainters().end()) return QIcon();
    QPixmap pixmap(symbolCanvas, symbolCanvas);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    found->second(painter, ink);
    // Painting has to end before the pixmap is shared with the icon.
    painter.end();
    return QIcon(pixmap);
}

void SymbolToolButton::setSymbol(const QString& name) {
    symbol_ = name;
    setIcon(symbolIcon(symbol_, palette().color(QPalette::WindowText)));
}

// A button without a symbol keeps whatever icon it has. The base class still gets every event.
void SymbolToolButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && !symbol_.isEmpty())
        setIcon(symbolIcon(symbol_, palette().color(QPalette::WindowText)));
    QToolButton::changeEvent(event);
}

}  // namespace qm::app
