#pragma once

#include <QLabel>
#include <QWidget>

#include <array>
#include <optional>

#include "app/ByteCountFormatter.h"
#include "app/DeferredUpdate.h"
#include "app/Published.h"
#include "app/RealtimeAuditData.h"

namespace qm::app {

// The outcome badge: 70 x 18, radius 3, green when the policy permitted or
// what took effect differs from what it said, else red; invisible without text.
class EventInfoActionIdText : public QLabel {
  public:
    explicit EventInfoActionIdText(QWidget* parent = nullptr);
    void setOutcome(QMPolicyActionId actionType, QMPolicyActionId effectiveActionType, const QString& text);
    // The fill, or none while the badge is invisible.
    std::optional<QColor> fill() const { return fill_; }

  private:
    std::optional<QColor> fill_;
};

// Every field of the row selected in the live-audit table, read-only and
// selectable; "--" wherever there is no row.
class RealtimeUnifiedAuditEventInfoView : public QWidget {
  public:
    static constexpr int lineCount = 10;

    explicit RealtimeUnifiedAuditEventInfoView(
        const Published<std::optional<RealtimeAuditData>>& selectedItem, QWidget* parent = nullptr);

    QLabel* pathLabel() const { return path_; }
    QLabel* processLabel() const { return process_; }
    QLabel* dateTimeLabel() const { return dateTime_; }
    EventInfoActionIdText* badge() const { return badge_; }
    const std::array<QLabel*, lineCount>& lines() const { return lines_; }
    // Whether the pane paints a background of its own (light palettes only).
    bool hasOwnBackground() const { return ownBackground_; }

  protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void redraw();
    void followPalette();

    const Published<std::optional<RealtimeAuditData>>& selectedItem_;
    ByteCountFormatter byteCountFormatter_;
    QLabel* path_;
    QLabel* process_;
    QLabel* dateTime_;
    EventInfoActionIdText* badge_;
    std::array<QLabel*, lineCount> lines_{};
    bool ownBackground_ = false;
    DeferredUpdate update_;
    Subscription subscription_;
};

// Whether the palette is a dark one: its window colour is dark.
bool isDarkPalette(const QPalette& palette);

}  // namespace qm::app
