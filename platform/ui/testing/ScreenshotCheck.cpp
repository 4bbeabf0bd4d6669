#include "platform/ui/testing/ScreenshotCheck.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextEdit>
#include <QWidget>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

#include "platform/ui/Screens.h"
#include "platform/ui/WrappingLabel.h"

namespace qm::test {

namespace {

std::string describe(const QWidget& widget) {
    return std::string(widget.metaObject()->className()) + " \"" + widget.objectName().toStdString() + "\"";
}

QString withoutMnemonics(QString text) {
    text.replace("&&", QString(QChar(0x1))).remove('&').replace(QChar(0x1), "&");
    return text;
}

// The text a widget shows, when it is one that shows a text.
std::optional<QString> shownText(const QWidget& widget) {
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget))
        return withoutMnemonics(button->text());
    if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) return edit->text();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) return plain->toPlainText();
    if (const auto* rich = qobject_cast<const QTextEdit*>(&widget)) return rich->toPlainText();
    if (const auto* wrapping = dynamic_cast<const WrappingLabel*>(&widget)) return wrapping->text();
    return std::nullopt;
}

// Why the widget's whole text does not fit the room it has; empty when it does.
std::string misfit(const QWidget& widget, const QString& text) {
    const QFontMetrics metrics(widget.font());
    if (const auto* wrapping = dynamic_cast<const WrappingLabel*>(&widget)) {
        const int needed = wrapping->requiredHeight(widget.width());
        if (needed > widget.height())
            return "needs " + std::to_string(needed) + " px of height, has " +
                   std::to_string(widget.height());
        return {};
    }
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        const int margin = label->margin() * 2 + (label->indent() > 0 ? label->indent() : 0);
        const QRect room = label->contentsRect().adjusted(0, 0, -margin, -label->margin() * 2);
        if (label->wordWrap()) {
            const QRect needed = metrics.boundingRect(QRect(0, 0, room.width(), INT_MAX),
                                                      Qt::TextWordWrap | label->alignment(), text);
            // The measure rounds each line up, the label's own layout does
            // not: a pixel of difference is rounding, a clipped line is more.
            if (needed.width() > room.width() || needed.height() > room.height() + 1)
                return "wrapped text needs " + std::to_string(needed.width()) + "x" +
                       std::to_string(needed.height()) + ", has " + std::to_string(room.width()) + "x" +
                       std::to_string(room.height());
            return {};
        }
        const QSize needed = metrics.size(Qt::TextSingleLine, text);
        if (needed.width() > room.width() || needed.height() > room.height())
            return "text needs " + std::to_string(needed.width()) + "x" + std::to_string(needed.height()) +
                   ", has " + std::to_string(room.width()) + "x" + std::to_string(room.height());
        return {};
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) {
        // The room the style draws the text in.
        int room = widget.width() - 4;
        if (const auto* check = qobject_cast<const QCheckBox*>(button)) {
            QStyleOptionButton option;
            option.initFrom(check);
            option.text = check->text();
            room = widget.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check).width();
        } else if (const auto* push = qobject_cast<const QPushButton*>(button)) {
            QStyleOptionButton option;
            option.initFrom(push);
            option.text = push->text();
            room = widget.style()->subElementRect(QStyle::SE_PushButtonContents, &option, push).width();
        }
        const int needed = metrics.horizontalAdvance(text);
        if (needed > room || metrics.height() > widget.height())
            return "text needs " + std::to_string(needed) + " px, has " + std::to_string(room);
        return {};
    }
    if (qobject_cast<const QLineEdit*>(&widget) != nullptr) {
        // The frame and the text margins of a line edit.
        const int room = widget.width() - 8;
        const int needed = metrics.horizontalAdvance(text);
        if (needed > room) return "text needs " + std::to_string(needed) + " px, has " + std::to_string(room);
        return {};
    }
    return {};
}

bool notBlank(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty()) return false;
    const QRgb first = image.pixel(inside.topLeft());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (image.pixel(x, y) != first) return true;
    return false;
}

}  // namespace

std::filesystem::path screenshotFolder() {
    const char* configured = std::getenv("QM_SCREENSHOT_DIR");
    std::filesystem::path folder = configured != nullptr && *configured != '\0'
                                       ? std::filesystem::path(configured)
                                       : std::filesystem::path(QM_DEFAULT_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    return folder;
}

ScreenshotResult checkScreenshot(QWidget& window, const std::string& name,
                                 const std::vector<std::string>& expectedTexts) {
    ScreenshotResult result;
    if (!window.isVisible()) {
        result.problems.push_back(name + ": the window is not shown");
        return result;
    }
    const QImage image = window.grab().toImage();
    result.png = screenshotFolder() / (name + ".png");
    if (!image.save(QString::fromStdString(result.png.string()), "PNG"))
        result.problems.push_back(name + ": cannot write " + result.png.string());

    if (const auto screen = mainScreenFrame(); screen && !screen->contains(window.frameGeometry()))
        result.problems.push_back(name + ": the window lies outside the screen");

    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    widgets.prepend(&window);
    for (const auto& expected : expectedTexts) {
        const QString wanted = QString::fromStdString(expected);
        std::vector<std::string> near;
        bool shown = false;
        for (QWidget* widget : widgets) {
            const auto text = shownText(*widget);
            if (!text || *text != wanted) continue;
            std::string why;
            const QRect area(widget->mapTo(&window, QPoint(0, 0)), widget->size());
            if (!widget->isVisible() || widget->width() <= 0 || widget->height() <= 0)
                why = "not visible";
            else if (!window.rect().contains(area))
                why = "outside the window";
            else if (auto fault = misfit(*widget, *text); !fault.empty())
                why = fault;
            else if (!notBlank(image, area))
                why = "blank in the rendering";
            if (why.empty()) {
                shown = true;
                break;
            }
            near.push_back(describe(*widget) + ": " + why);
        }
        // A menu draws its items itself: they are actions, not widgets.
        for (QWidget* widget : widgets) {
            auto* menu = qobject_cast<QMenu*>(widget);
            if (shown || !menu) continue;
            for (QAction* action : menu->actions()) {
                if (action->isSeparator() || withoutMnemonics(action->text()) != wanted) continue;
                const QRect item = menu->actionGeometry(action);
                const QRect area(menu->mapTo(&window, item.topLeft()), item.size());
                const int needed = QFontMetrics(menu->font()).horizontalAdvance(wanted);
                std::string why;
                if (!action->isVisible() || !menu->isVisible() || item.isEmpty())
                    why = "not visible";
                else if (!window.rect().contains(area))
                    why = "outside the window";
                else if (needed > item.width())
                    why = "text needs " + std::to_string(needed) + " px, has " + std::to_string(item.width());
                else if (!notBlank(image, area))
                    why = "blank in the rendering";
                if (why.empty()) {
                    shown = true;
                    break;
                }
                near.push_back(describe(*menu) + " item: " + why);
            }
        }
        if (shown) continue;
        std::string line = name + ": \"" + expected + "\" is not shown whole";
        for (const auto& reason : near) line += "; " + reason;
        if (near.empty()) line += " (no widget has this text)";
        result.problems.push_back(line);
    }
    return result;
}

}  // namespace qm::test
