/*
 * Draws three pulsing dots from elapsed time alone. The first show starts the clock, and a frame
 * timer then requests repaints while the widget is visible. Each paint works out every dot's size
 * afresh from the clock, so a late or dropped frame never shifts the rhythm.
 */
#include "ui-agent/DotsActivityIndicator.h"

#include <cmath>

#include <QEasingCurve>
#include <QPainter>

namespace qm::uiagent {

namespace {
constexpr qint64 halfCycleMs = 500;
constexpr qint64 delayStepMs = 300;
}  // namespace

DotsActivityIndicator::DotsActivityIndicator(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    frameTimer_.setInterval(16);
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { update(); });
}

QSize DotsActivityIndicator::sizeHint() const {
    return {3 * circleSide + 2 * spacing, circleSide};
}

double DotsActivityIndicator::circleScale(int index, qint64 elapsedMs) {
    qint64 t = elapsedMs - index * delayStepMs;
    // A dot still waiting for its turn stays at half size, which also keeps the remainder below
    // from going negative.
    if (t <= 0) return 0.5;
    qint64 cycle = t % (2 * halfCycleMs);
    // A triangle wave: for index 1 at 1050 ms, t is 750, phase is (1000 - 750) / 500 = 0.5 and the
    // scale 0.75.
    double phase = cycle < halfCycleMs ? static_cast<double>(cycle) / halfCycleMs
                                       : static_cast<double>(2 * halfCycleMs - cycle) / halfCycleMs;
    return 0.5 + 0.5 * QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(phase);
}

void DotsActivityIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show starts the clock; after a hide the dots resume where the running clock
    // puts them.
    if (!shouldAnimate_) {
        shouldAnimate_ = true;
        elapsed_.start();
    }
    frameTimer_.start();
}

void DotsActivityIndicator::hideEvent(QHideEvent* event) {
    frameTimer_.stop();
    QWidget::hideEvent(event);
}

void DotsActivityIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Qt::gray));
    const qint64 elapsed = shouldAnimate_ ? elapsed_.elapsed() : 0;
    const double left = (width() - sizeHint().width()) / 2.0;
    const double centreY = height() / 2.0;
    for (int i = 0; i < 3; ++i) {
        double scale = shouldAnimate_ ? circleScale(i, elapsed) : 0.5;
        double side = circleSide * scale;
        double centreX = left + i * (circleSide + spacing) + circleSide / 2.0;
        painter.drawEllipse(QRectF(centreX - side / 2, centreY - side / 2, side, side));
    }
}

}  // namespace qm::uiagent
