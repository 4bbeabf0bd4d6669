#pragma once

#include <QColor>
#include <QFont>
#include <QLineEdit>

class QApplication;

namespace qm {

// One look for every window of the product, whatever the desktop: the Fusion
// style, DejaVu Sans and a fixed light palette, so that a window renders the
// same on every machine and in every test. Sizes are in pixels: a point of
// the windows' design is one device-independent pixel.
class WindowStyle {
  public:
    WindowStyle() = delete;

    static constexpr const char* fontFamily = "DejaVu Sans";
    static constexpr int defaultPixelSize = 13;

    // Style, palette and default font of the application.
    static void apply(QApplication& application);
    static QFont font(int pixelSize = defaultPixelSize, QFont::Weight weight = QFont::Normal);

    // The contrast ratio of two colours as the accessibility guidelines
    // define it: 1 for the same, 21 for black on white.
    static double contrast(const QColor& first, const QColor& second);

    // A placeholder's colour for a field of `text` on `base`: paler than the
    // text, as a placeholder is, but never below 4.5:1 against the field.
    static QColor placeholderColor(const QColor& text, const QColor& base);
};

// A line edit whose placeholder stays readable in whatever palette it is
// given: when the appearance turns dark the field's colours change, and a
// placeholder colour made for the light one would vanish into the field.
class ReadableLineEdit : public QLineEdit {
  public:
    explicit ReadableLineEdit(QWidget* parent = nullptr);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void followPalette();
};

}  // namespace qm
