#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

namespace qm {

// A text that wraps onto as many lines as it needs, between words where it
// can and anywhere in a word longer than the line (a path of one long
// component), so it is never cut off at the side. Its height follows its
// width.
class WrappingLabel : public QWidget {
  public:
    explicit WrappingLabel(const QString& text = {}, QWidget* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);

    // The text is a path: it wraps only after a "/", never inside a file's
    // or a folder's name, and a name wider than the line by itself takes a
    // smaller font, down to three quarters of the label's, before it is
    // the one piece broken.
    void setIsPath(bool isPath);
    bool isPath() const { return isPath_; }

    // The font the text is drawn in at `width` pixels.
    QFont shownFont(int width) const;

    // The height the whole text needs at `width` pixels.
    int requiredHeight(int width) const;

    // The text's lines as it lays them out at its width, each as it reads
    // (AlertText::asRead).
    QStringList lines() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return requiredHeight(width); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QString laidOutText() const;

    QString text_;
    bool isPath_ = false;
};

}  // namespace qm
