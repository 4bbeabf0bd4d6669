#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace qm::uiagent {

// A busy indicator: three grey circles of 15 x 15 in a row, each growing
// from half to full size and back (ease-in-out, 0.5 s each way, for ever),
// the second 0.3 s and the third 0.6 s behind the first. It starts
// animating when first shown.
class DotsActivityIndicator : public QWidget {
  public:
    static constexpr int circleSide = 15;
    static constexpr int spacing = 8;  // the default stack spacing between the circles

    explicit DotsActivityIndicator(QWidget* parent = nullptr);

    bool shouldAnimate() const { return shouldAnimate_; }
    // The scale of circle `index` (0 to 2) `elapsedMs` after the animation began.
    static double circleScale(int index, qint64 elapsedMs);

    QSize sizeHint() const override;

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool shouldAnimate_ = false;
    QElapsedTimer elapsed_;
    QTimer frameTimer_;
};

}  // namespace qm::uiagent
