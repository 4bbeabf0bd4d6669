/*
 * Gives the application one fixed light look and keeps placeholder text readable on it. The
 * placeholder colour is blended from the text and field colours and accepted by measured contrast.
 * It is worked out once for the application's palette, and again by each ReadableLineEdit from its
 * own palette whenever that changes, so a field with other colours still gets a readable hint.
 */
#include "platform/ui/WindowStyle.h"

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QPalette>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>

namespace qm {

void WindowStyle::apply(QApplication& application) {
    application.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0xec, 0xec, 0xec));
    palette.setColor(QPalette::WindowText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, QColor(0xf5, 0xf5, 0xf5));
    palette.setColor(QPalette::Text, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Button, QColor(0xf6, 0xf6, 0xf6));
    palette.setColor(QPalette::ButtonText, QColor(0x1d, 0x1d, 0x1f));
    palette.setColor(QPalette::Highlight, QColor(0x2f, 0x6f, 0xd6));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc));
    palette.setColor(QPalette::ToolTipText, Qt::black);
    palette.setColor(QPalette::PlaceholderText, placeholderColor(QColor(0x1d, 0x1d, 0x1f), Qt::white));
    // Colours set without a group apply to every group, so the disabled ones have to follow or
    // they would be overwritten.
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xa0, 0xa0, 0xa5));
    palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0xa0, 0xa0, 0xa5));
    QApplication::setPalette(palette);
    QApplication::setFont(font());
}

QFont WindowStyle::font(int pixelSize, QFont::Weight weight) {
    QFont result(fontFamily);
    // Sized in pixels, not points, so the screen's resolution setting does not change it.
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    result.setHintingPreference(QFont::PreferFullHinting);
    return result;
}

// The WCAG contrast ratio: 1 for equal colours up to 21 for black on white, whichever is given
// first. Channels are made linear before they are weighted.
double WindowStyle::contrast(const QColor& first, const QColor& second) {
    const auto luminance = [](const QColor& colour) {
        const auto linear = [](double channel) {
            return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
               0.0722 * linear(colour.blueF());
    };
    const double a = luminance(first), b = luminance(second);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// For the text 1d1d1f on white, the halfway mix reaches only about 3.3. The steps down to 40 also
// fall short, and 38 is the first to pass, a grey of about 115 per channel.
QColor WindowStyle::placeholderColor(const QColor& text, const QColor& base) {
    constexpr double least = 4.5;
    // Halfway to the field at most, closer to the text until it reads; the
    // text itself when even that does not.
    for (int towardsBase = 50; towardsBase > 0; towardsBase -= 2) {
        const double t = towardsBase / 100.0;
        const auto mix = [t](double from, double to) { return from + (to - from) * t; };
        const QColor colour = QColor::fromRgbF(static_cast<float>(mix(text.redF(), base.redF())),
                                               static_cast<float>(mix(text.greenF(), base.greenF())),
                                               static_cast<float>(mix(text.blueF(), base.blueF())));
        if (contrast(colour, base) >= least) return colour;
    }
    return text;
}

ReadableLineEdit::ReadableLineEdit(QWidget* parent) : QLineEdit(parent) {
    followPalette();
}

void ReadableLineEdit::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) followPalette();
    QLineEdit::changeEvent(event);
}

void ReadableLineEdit::followPalette() {
    QPalette shown = palette();
    bool changed = false;
    // The disabled group keeps the colour it has.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor wanted = WindowStyle::placeholderColor(shown.color(group, QPalette::Text),
                                                            shown.color(group, QPalette::Base));
        // Ends the recursion: the wanted colour depends only on Text and Base, which are not
        // touched here, so the nested call finds it already set.
        if (shown.color(group, QPalette::PlaceholderText) == wanted) continue;
        shown.setColor(group, QPalette::PlaceholderText, wanted);
        changed = true;
    }
    // Set only when it differs: setting it sends the change that called this.
    if (changed) setPalette(shown);
}

}  // namespace qm
