/*
 * Measuring, listing the lines and painting all run the same layout on the same text and font, so
 * the height asked for matches the lines drawn. The width first picks the font, then the layout
 * breaks the text at that width. A new text or path mode makes the parent layout ask for the
 * height again, then repaints.
 */
#include "platform/ui/WrappingLabel.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <cmath>

#include "platform/ui/AlertText.h"
#include "platform/ui/PathText.h"

namespace qm {

namespace {

// Lays the text out at `width`; returns the height of its lines.
qreal layOutWrapped(QTextLayout& layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    const qreal leading = QFontMetricsF(layout.font()).leading();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(width, 1));
        // The leading goes above each line, the first included, so it counts in the returned
        // height as well as in the positions.
        height += leading;
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

}  // namespace

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrappingLabel::setIsPath(bool isPath) {
    if (isPath == isPath_) return;
    isPath_ = isPath;
    updateGeometry();
    update();
}

QString WrappingLabel::laidOutText() const {
    return isPath_ ? PathText::wrappable(text_) : text_;
}

QFont WrappingLabel::shownFont(int width) const {
    QFont shown = font();
    if (!isPath_ || text_.isEmpty()) return shown;
    const bool pixels = shown.pixelSize() > 0;
    const qreal size = pixels ? shown.pixelSize() : shown.pointSizeF();
    const qreal least = size * 3 / 4;
    // Tries sizes one unit apart, largest first: 13 px gives a floor of 9.75, so 13, 12, 11 and 10
    // are tried.
    for (qreal step = size; step >= least; --step) {
        if (pixels)
            shown.setPixelSize(static_cast<int>(step));
        else
            shown.setPointSizeF(step);
        if (PathText::widestPiece(text_, QFontMetricsF(shown)) <= width) return shown;
    }
    // Nothing fitted: the font keeps the last size tried, and the layout breaks the piece that is
    // too wide.
    return shown;
}

void WrappingLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

int WrappingLabel::requiredHeight(int width) const {
    if (text_.isEmpty()) return 0;
    QTextLayout layout(laidOutText(), shownFont(width));
    return static_cast<int>(std::ceil(layOutWrapped(layout, width)));
}

QStringList WrappingLabel::lines() const {
    QStringList result;
    const QString laidOut = laidOutText();
    QTextLayout layout(laidOut, shownFont(width()));
    layOutWrapped(layout, width());
    for (int index = 0; index < layout.lineCount(); ++index) {
        const QTextLine line = layout.lineAt(index);
        // The line offsets count in the laid-out text, which for a path may differ from `text_`,
        // so the slice must come from the former.
        result << AlertText::asRead(laidOut.mid(line.textStart(), line.textLength()));
    }
    return result;
}

QSize WrappingLabel::sizeHint() const {
    // A text under 400 pixels wide hints its own width; a longer one hints 400 and the height it
    // wraps to there.
    const int width = std::min(fontMetrics().horizontalAdvance(text_), 400);
    return {width, requiredHeight(width)};
}

QSize WrappingLabel::minimumSizeHint() const {
    // Zero width lets a layout squeeze the label below its hint; the text then wraps onto more
    // lines.
    return {0, 0};
}

void WrappingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    QTextLayout layout(laidOutText(), shownFont(width()));
    layOutWrapped(layout, width());
    layout.draw(&painter, QPointF(0, 0));
}

void WrappingLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace qm
