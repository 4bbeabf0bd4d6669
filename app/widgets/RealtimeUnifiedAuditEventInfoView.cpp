#include "app/widgets/RealtimeUnifiedAuditEventInfoView.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/widgets/AppFonts.h"
#include "platform/ui/PathText.h"

namespace qm::app {

namespace {

const char* const eventInfoLabels[RealtimeUnifiedAuditEventInfoView::lineCount] = {
    "Action Type: ",      "Policy Action: ", "Effective Action: ",   "Username: ", "Policy Name: ",
    "Application Name: ", "SHA256: ",        "Created By Process: ", "Size: ",     "Certificates: ",
};

QLabel* selectableLabel(QWidget* parent, const QFont& font) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QString eventInfoText(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

bool isDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

EventInfoActionIdText::EventInfoActionIdText(QWidget* parent) : QLabel(parent) {
    setFixedSize(70, 18);
    setAlignment(Qt::AlignCenter);
    // Regular, not light: a light stroke at this size is too thin for its
    // ink to reach black, and on the red fill the text read at under 4:1.
    setFont(appFont(11, QFont::Normal));
    setOutcome(QMPolicyActionId::none, QMPolicyActionId::none, QString());
}

void EventInfoActionIdText::setOutcome(QMPolicyActionId actionType, QMPolicyActionId effectiveActionType,
                                       const QString& text) {
    setText(text);
    if (text.isEmpty()) {
        fill_.reset();
        setStyleSheet(QStringLiteral("background: transparent; color: transparent;"));
        return;
    }
    const bool green = actionType == QMPolicyActionId::permit || effectiveActionType != actionType;
    fill_ = green ? QColor(0x34, 0xC7, 0x59) : QColor(0xFF, 0x3B, 0x30);
    setStyleSheet(
        QStringLiteral("background-color: %1; color: black; border-radius: 3px;").arg(fill_->name()));
}

RealtimeUnifiedAuditEventInfoView::RealtimeUnifiedAuditEventInfoView(
    const Published<std::optional<RealtimeAuditData>>& selectedItem, QWidget* parent)
    : QWidget(parent), selectedItem_(selectedItem), update_([this] { redraw(); }) {
    byteCountFormatter_.includesActualByteCount = true;
    auto* layout = new QVBoxLayout(this);
    auto* first = new QHBoxLayout();
    path_ = selectableLabel(this, appFont(14, QFont::Bold));
    badge_ = new EventInfoActionIdText(this);
    // A path is often wider than the pane: it wraps rather than being cut off.
    path_->setWordWrap(true);
    first->addWidget(path_, 1);
    first->addWidget(badge_);
    first->setContentsMargins(0, 0, 0, 7);
    auto* second = new QHBoxLayout();
    process_ = selectableLabel(this, appFont(12));
    dateTime_ = selectableLabel(this, appFont(12));
    second->addWidget(process_);
    second->addStretch();
    second->addWidget(dateTime_);
    layout->addLayout(first);
    layout->addLayout(second);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* linesHolder = new QWidget(scroll);
    auto* linesLayout = new QVBoxLayout(linesHolder);
    linesLayout->setSpacing(1);
    for (auto& line : lines_) {
        line = selectableLabel(linesHolder, appFont(11));
        linesLayout->addWidget(line);
    }
    linesLayout->addStretch();
    scroll->setWidget(linesHolder);
    // The scroll area fills what it holds; the lines lie on the pane's own
    // background instead.
    linesHolder->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(scroll);
    subscription_ = selectedItem_.observeWillChange([this] { update_.request(); });
    followPalette();
    redraw();
}

void RealtimeUnifiedAuditEventInfoView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) followPalette();
    QWidget::changeEvent(event);
}

void RealtimeUnifiedAuditEventInfoView::followPalette() {
    // Painted, not set in the pane's palette: a colour set there would no
    // longer be inherited, and the pane would miss the appearance turning dark.
    const bool light = !isDarkPalette(palette());
    if (light != ownBackground_) {
        ownBackground_ = light;
        update();
    }
}

void RealtimeUnifiedAuditEventInfoView::paintEvent(QPaintEvent* event) {
    if (ownBackground_) QPainter(this).fillRect(rect(), Qt::white);
    QWidget::paintEvent(event);
}

void RealtimeUnifiedAuditEventInfoView::redraw() {
    const auto& item = selectedItem_.value();
    const QString none = QStringLiteral("--");
    if (!item) {
        path_->setText(none);
        process_->setText(QStringLiteral("Process: ") + none);
        dateTime_->setText(none);
        badge_->setOutcome(QMPolicyActionId::none, QMPolicyActionId::none, QString());
        for (std::size_t i = 0; i < lines_.size(); ++i)
            lines_[i]->setText(QString::fromLatin1(eventInfoLabels[i]) + none);
        return;
    }
    const auto& info = item->info();
    // Broken only after a "/": a break at a blank split the file's name
    // ("Tool" / "Number 3"). No-break spaces are copied as blanks, so a
    // selected path is copied as it is.
    path_->setText(PathText::wrappable(eventInfoText(info.fullPath), false));
    process_->setText(QStringLiteral("Process: ") + eventInfoText(info.processPath));
    dateTime_->setText(eventInfoText(info.dateTime));
    badge_->setOutcome(info.actionId, info.effectiveAction, eventInfoText(item->actionIdStr));
    const std::string size = byteCountFormatter_.string(info.size);
    const std::string_view values[lineCount] = {
        item->actionTypeStr,
        item->actionIdStr,
        item->effectiveActionIdStr,
        info.username,
        info.policyName,
        info.applicationName,
        info.sha256.hexStr(),
        info.createdBy,
        size.empty() ? std::string_view("--") : std::string_view(size),
        info.certs,
    };
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        lines_[i]->setText(QString::fromLatin1(eventInfoLabels[i]) + eventInfoText(values[i]));
    }
}

}  // namespace qm::app
