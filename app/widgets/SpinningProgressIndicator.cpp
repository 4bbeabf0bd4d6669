/*
 * Paints a ring of fading spokes whose position comes from elapsed time and not from a count of
 * frames, so a late or dropped frame does not slow the turn. Showing the widget starts the clock
 * and the repaint timer, and hiding it stops the timer.
 */
#include "app/widgets/SpinningProgressIndicator.h"

#include <QPainter>
#include <QPalette>

namespace qm::app {

namespace {
// The faintest spoke still shows, so the ring stays a ring.
constexpr double faintestSpoke = 0.2;
constexpr double innerRadius = 3.5;
// The round cap adds half the spoke width, so a spoke ends at 7.8, within the 8 that half the side
// allows.
constexpr double outerRadius = 7.0;
constexpr double spokeWidth = 1.6;
}  // namespace

SpinningProgressIndicator::SpinningProgressIndicator(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(side, side);
    frameTimer_.setInterval(static_cast<int>(stepMs));
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { update(); });
}

// With stepMs at 83, 1000 / 83 gives step 12, which wraps to spoke 0.
int SpinningProgressIndicator::leadingSpoke(qint64 elapsedMs) {
    if (elapsedMs <= 0) return 0;
    return static_cast<int>((elapsedMs / stepMs) % spokes);
}

double SpinningProgressIndicator::spokeOpacity(int spoke, int leading) {
    // How many steps ago the leading spoke was here.
    const int behind = ((leading - spoke) % spokes + spokes) % spokes;
    // With spoke 2 leading, spoke 11 is 3 behind and gets about 0.78; spoke 3 is 11 behind and
    // gets 0.2.
    return 1.0 - (1.0 - faintestSpoke) * behind / (spokes - 1);
}

void SpinningProgressIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    elapsed_.start();
    frameTimer_.start();
}

void SpinningProgressIndicator::hideEvent(QHideEvent* event) {
    frameTimer_.stop();
    QWidget::hideEvent(event);
}

void SpinningProgressIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int leading = leadingSpoke(elapsed_.isValid() ? elapsed_.elapsed() : 0);
    const QColor ink = palette().color(QPalette::WindowText);
    painter.translate(width() / 2.0, height() / 2.0);
    const double scale = qMin(width(), height()) / static_cast<double>(side);
    painter.scale(scale, scale);
    for (int spoke = 0; spoke < spokes; ++spoke) {
        QColor colour = ink;
        colour.setAlphaF(static_cast<float>(spokeOpacity(spoke, leading)));
        painter.setPen(QPen(colour, spokeWidth, Qt::SolidLine, Qt::RoundCap));
        // Negative y is up, and each rotation moves on 30 degrees clockwise.
        painter.drawLine(QPointF(0, -innerRadius), QPointF(0, -outerRadius));
        painter.rotate(360.0 / spokes);
    }
}

}  // namespace qm::app
