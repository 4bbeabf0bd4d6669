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
    QString text_;
};

}  // namespace qm
