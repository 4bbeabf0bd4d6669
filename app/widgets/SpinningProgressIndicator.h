#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

namespace qm::app {

// The small busy indicator: twelve short spokes round a hollow centre, one
// of them dark and the ones behind it fading out, the dark spoke stepping on
// clockwise while the indicator is shown. Nothing is drawn in the centre or
// the corners, so it never reads as a box or a check mark.
class SpinningProgressIndicator : public QWidget {
  public:
    static constexpr int side = 16;
    static constexpr int spokes = 12;
    // One full turn a second, the pace of the platform's own indicator.
    static constexpr qint64 stepMs = 1000 / spokes;

    explicit SpinningProgressIndicator(QWidget* parent = nullptr);

    // The spoke drawn darkest `elapsedMs` after the animation began; spoke 0
    // points straight up and they count clockwise.
    static int leadingSpoke(qint64 elapsedMs);
    // How dark spoke `spoke` is drawn (0 to 1) while `leading` is the darkest.
    static double spokeOpacity(int spoke, int leading);
    bool isAnimating() const { return frameTimer_.isActive(); }

    QSize sizeHint() const override { return {side, side}; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    QElapsedTimer elapsed_;
    QTimer frameTimer_;
};

}  // namespace qm::app
