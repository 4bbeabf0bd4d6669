#include "ui-agent/MaintenanceModeView.h"

#include <exception>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/Logger.h"
#include "shared/server/QMNetworkRequest.h"
#include "shared/server/QMRequestError.h"
#include "shared/ui/AlertDialogs.h"
#include "ui-agent/BarProgressStyle.h"
#include "ui-agent/SessionStorage.h"

namespace qm::uiagent {

namespace {

// The light appearance's fill: sRGB (0, 0.69, 0.84).
const QColor maintenanceFillColor = QColor::fromRgbF(0, 0.69f, 0.84f, 1);
constexpr int stackSpacing = 15;
constexpr int lineSpacing = 10;
constexpr int buttonHorizontalPadding = 8;

class MaintenanceProgressBar : public QWidget {
  public:
    MaintenanceProgressBar(const double& progress, QWidget* parent) : QWidget(parent), progress_(progress) {
        setFixedHeight(MaintenanceModeView::progressAndButtonHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        BarProgressStyle style{palette().color(QPalette::Window).lightness() < 128, maintenanceFillColor,
                               MaintenanceModeView::barThickness};
        style.draw(painter, QRectF(rect()), progress_);
    }

  private:
    const double& progress_;
};

// The sentence with the mode's own name ("Learning Mode") kept on one line
// when it fits the row: a break inside it ("…Learning" / "Mode is …") read
// as two things. The name is what follows the product's name and the area
// it belongs to, up to what is said of it.
QString withTheModesNameWhole(const QString& text, const QFont& font, int width) {
    static const QString said = QStringLiteral(" is temporarily enabled");
    // Its last two words go together, or a wrapped "enabled" stood alone.
    static const QString saidWhole = QStringLiteral(" is temporarily") + QChar(QChar::Nbsp) + "enabled";
    static const QStringList areas = {QStringLiteral("Quillmark Application Control "),
                                      QStringLiteral("Quillmark Storage Control "),
                                      QStringLiteral("Quillmark ")};
    if (!text.endsWith(said)) return text;
    for (const QString& area : areas) {
        if (!text.startsWith(area)) continue;
        QString name = text.mid(area.size(), text.size() - area.size() - said.size());
        if (QFontMetricsF(font).horizontalAdvance(name) > width) return text;
        name.replace(' ', QChar(QChar::Nbsp));
        return area + name + saidWhole;
    }
    return text;
}

}  // namespace

QFont MaintenanceModeView::rowFont() {
    QFont font;
    font.setFamilies({"San Francisco", "DejaVu Sans"});
    font.setPixelSize(fontPixelSize);
    return font;
}

MaintenanceModeView::MaintenanceModeView(MaintenanceModeViewData mode,
                                         std::shared_ptr<QMNetworkRequest> networkRequest,
                                         std::shared_ptr<SessionStorage> sessionStorage,
                                         std::function<void()> removeYourselfFromList,
                                         std::shared_ptr<Clock> clock, QWidget* parent)
    : QWidget(parent),
      mode_(std::move(mode)),
      countDown_(mode_.startDate, mode_.endDate, clock->now()),
      networkRequest_(std::move(networkRequest)),
      sessionStorage_(std::move(sessionStorage)),
      removeYourselfFromList_(std::move(removeYourselfFromList)),
      clock_(std::move(clock)),
      self_(std::make_shared<MaintenanceModeView*>(this)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(stackSpacing);

    text_ = new QLabel(QString::fromStdString(mode_.text), this);
    text_->setFont(rowFont());
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    column->addWidget(text_);

    auto* line = new QHBoxLayout;
    line->setSpacing(lineSpacing);
    bar_ = new MaintenanceProgressBar(progress_, this);
    line->addWidget(bar_, 1, Qt::AlignVCenter);
    end_ = new QPushButton(this);
    end_->setFont(rowFont());
    end_->setFlat(true);
    end_->setFixedHeight(progressAndButtonHeight - 1);
    followAppearance();
    line->addWidget(end_, 0, Qt::AlignVCenter);
    column->addLayout(line);

    end_->setText(QString::fromStdString("End (" + countDownText_ + ")"));
    QObject::connect(end_, &QPushButton::clicked, this, [this] { endPressed(); });
}

MaintenanceModeView::~MaintenanceModeView() {
    stopTimer();
}

void MaintenanceModeView::setRowWidth(int width) {
    setFixedWidth(width);
    text_->setText(withTheModesNameWhole(QString::fromStdString(mode_.text), text_->font(), width));
    text_->setFixedHeight(text_->heightForWidth(width));
}

void MaintenanceModeView::setEndButtonWidth(int width) {
    if (end_->minimumWidth() == width) return;
    end_->setMinimumWidth(width);
    layout()->activate();
}

QRgb MaintenanceModeView::endButtonBackground(bool dark) {
    return dark ? qRgb(80, 80, 80) : qRgb(255, 255, 255);
}

bool MaintenanceModeView::isDark() const {
    return palette().color(QPalette::Window).lightness() < 128;
}

void MaintenanceModeView::followAppearance() {
    const bool dark = isDark();
    // The label in the window's own text colour, as every other text of the
    // pop-up: light in the dark appearance, where the grey behind it is a
    // dark one so that it reads at 4.5:1 at least.
    const QColor text = palette().color(QPalette::WindowText);
    const QString style =
        QString(
            "QPushButton { padding: 0 %1px; background: %2; color: %3; border: 1px solid %4;"
            " border-radius: 5px; }")
            .arg(buttonHorizontalPadding)
            .arg(QColor(endButtonBackground(dark)).name(), text.name(), dark ? "white" : "grey");
    if (appearanceStyle_ == style) return;
    appearanceStyle_ = style;
    end_->setStyleSheet(style);
}

void MaintenanceModeView::changeEvent(QEvent* event) {
    // The appearance may turn dark or light while the row is up.
    if (event->type() == QEvent::PaletteChange && end_ != nullptr) followAppearance();
    QWidget::changeEvent(event);
}

void MaintenanceModeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    tick();
    // The timer is made on the main thread once the current work is done.
    std::weak_ptr<MaintenanceModeView*> self = self_;
    DispatchQueue::main().async([self] {
        if (auto row = self.lock()) (*row)->startTimer();
    });
}

void MaintenanceModeView::tick() {
    countDown_.currentTime = clock_->now();
    progress_ = countDown_.progress();
    countDownText_ = countDown_.countDownText();
    end_->setText(QString::fromStdString("End (" + countDownText_ + ")"));
    // A longer count-down (days appear) widens the button at once, so its
    // label is never cut, and the other rows' buttons with it.
    if (end_->width() < end_->sizeHint().width()) {
        layout()->activate();
        if (endWidened) endWidened();
    }
    bar_->update();
}

void MaintenanceModeView::startTimer() {
    if (timer_) return;
    std::weak_ptr<MaintenanceModeView*> self = self_;
    timer_.emplace(
        1.0, true,
        [self](const RunLoopTimer&) {
            auto row = self.lock();
            if (!row) return;
            MaintenanceModeView* view = *row;
            view->tick();
            if (view->countDown_.currentTime > view->countDown_.endDate) {
                view->stopTimer();
                // The list may delete this row in answer: nothing of it is
                // touched afterwards.
                auto remove = view->removeYourselfFromList_;
                if (remove) remove();
            }
        },
        clock_);
    timer_->addToMainRunLoop();
}

void MaintenanceModeView::stopTimer() {
    if (timer_) timer_->invalidate();
}

void MaintenanceModeView::endPressed() {
    Logger::shared()->debug("UIAgent: Sending end maintenance mode " + mode_.id);
    std::weak_ptr<MaintenanceModeView*> self = self_;
    DispatchQueue::global().async(
        [self, request = networkRequest_, storage = sessionStorage_, id = mode_.id] {
            try {
                // The request server falls back to the API server when the
                // stored custom server is empty, so the request never goes to
                // an empty address.
                const auto registration = storage->computerRegisterInfo();
                request->sendEndMaintenanceMode(storage->requestServer(), registration.computerId,
                                                registration.authKey, id);
                DispatchQueue::main().async([self] {
                    auto row = self.lock();
                    if (!row) return;
                    (*row)->stopTimer();
                    auto remove = (*row)->removeYourselfFromList_;
                    if (remove) remove();
                });
            } catch (const std::exception& error) {
                const std::string description = error.what();
                Logger::shared()->error("UIAgent: Error sending end maintenance mode request '" +
                                        description + "'");
                const auto* request = dynamic_cast<const QMRequestError*>(&error);
                DispatchQueue::main().async([shown = request ? request->shownText() : description] {
                    AlertDialogs::show("Error ending maintenance mode", shown, AlertStyle::critical);
                });
            }
        });
}

}  // namespace qm::uiagent
