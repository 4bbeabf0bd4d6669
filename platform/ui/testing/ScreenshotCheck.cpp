#include "platform/ui/testing/ScreenshotCheck.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QTextEdit>
#include <QTextLayout>
#include <QTextOption>
#include <QWidget>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "platform/ui/AlertText.h"
#include "platform/ui/IconArea.h"
#include "platform/ui/Screens.h"
#include "platform/ui/WindowStyle.h"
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
    if (const auto* edit = qobject_cast<const QLineEdit*>(&widget))
        return edit->text().isEmpty() ? edit->placeholderText() : edit->text();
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

// The options a header or a view draws a section or a cell with are made by
// protected functions; a pointer to them taken through a derived class is the
// sanctioned way in, and calls the view's own override.
struct HeaderOptions : QHeaderView {
    static void forSection(const QHeaderView& header, QStyleOptionHeaderV2& option, int section) {
        void (QHeaderView::*general)(QStyleOptionHeader*) const = &HeaderOptions::initStyleOption;
        auto forIndex = &HeaderOptions::initStyleOptionForIndex;
        (header.*general)(&option);
        (header.*forIndex)(&option, section);
    }
};
struct ViewItemOptions : QAbstractItemView {
    static void forView(const QAbstractItemView& view, QStyleOptionViewItem& option) {
        auto init = &ViewItemOptions::initViewItemOption;
        (view.*init)(&option);
    }
};
struct DelegateOptions : QStyledItemDelegate {
    static void forIndex(const QStyledItemDelegate& delegate, QStyleOptionViewItem& option,
                         const QModelIndex& index) {
        auto init = &DelegateOptions::initStyleOption;
        (delegate.*init)(&option, index);
    }
};

// A column title is a text a user needs, so every section of a shown header
// is looked at, named among the expected texts or not. Its room is measured
// as Qt draws it, beside the sort arrow where the header shows one, and at
// its worst otherwise: in bold when the header highlights the sections of a
// selection (selecting a row makes every title bold).
std::string sectionMisfit(const QHeaderView& header, int section) {
    QStyleOptionHeaderV2 option;
    HeaderOptions::forSection(header, option, section);
    const bool horizontal = header.orientation() == Qt::Horizontal;
    const int position = header.sectionViewportPosition(section);
    option.rect = horizontal ? QRect(position, 0, header.sectionSize(section), header.viewport()->height())
                             : QRect(0, position, header.viewport()->width(), header.sectionSize(section));
    QFont font = header.font();
    if (const QVariant role = header.model()->headerData(section, header.orientation(), Qt::FontRole);
        role.canConvert<QFont>())
        font = role.value<QFont>();
    if (header.highlightSections() && header.sectionsClickable()) font.setBold(true);
    const QRect room = header.style()->subElementRect(QStyle::SE_HeaderLabel, &option, &header);
    const QFontMetrics metrics(font);
    const int needed = metrics.horizontalAdvance(option.text);
    if (needed > room.width() || metrics.height() > room.height())
        return "title needs " + std::to_string(needed) + " px, has " + std::to_string(room.width());
    return {};
}

// A cell's text fits when the delegate, asked for the size of its content in
// the cell's own option, needs no more than the cell has.
std::string cellMisfit(const QAbstractItemView& view, const QModelIndex& index) {
    QStyleOptionViewItem option;
    ViewItemOptions::forView(view, option);
    option.rect = view.visualRect(index);
    const QSize needed = view.itemDelegateForIndex(index)->sizeHint(option, index);
    if (needed.width() > option.rect.width() || needed.height() > option.rect.height())
        return "cell needs " + std::to_string(needed.width()) + "x" + std::to_string(needed.height()) +
               ", has " + std::to_string(option.rect.width()) + "x" + std::to_string(option.rect.height());
    return {};
}

// A cell that shows a path too long for it must keep the path's end, the
// file's name, whole in view (on one line, the folders before it elided) and
// give the whole path as its tooltip: a path cut at its end hides which file
// it is, and one elided into the name ("…l Number 149") misnames it. Why it
// does not; empty when it fits or does.
std::string pathCellFault(const QAbstractItemView& view, const QModelIndex& index) {
    const QString text = index.data(Qt::DisplayRole).toString();
    if (!text.startsWith('/') || text.indexOf('/', 1) < 0) return {};
    QStyleOptionViewItem option;
    ViewItemOptions::forView(view, option);
    option.rect = view.visualRect(index);
    if (const auto* styled = qobject_cast<const QStyledItemDelegate*>(view.itemDelegateForIndex(index)))
        DelegateOptions::forIndex(*styled, option, index);
    // The delegate's text margins, as for a cell's whole text.
    const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
    const int room = option.rect.width() - 2 * margin;
    const QFontMetrics metrics(option.font);
    if (metrics.horizontalAdvance(text) <= room) return {};
    std::string fault;
    const QString name = text.mid(text.lastIndexOf('/') + 1);
    // What the style draws: the delegate's text, elided as it says when it
    // is still too wide.
    const QString shown = metrics.horizontalAdvance(option.text) <= room
                              ? option.text
                              : metrics.elidedText(option.text, option.textElideMode, room);
    if (option.features.testFlag(QStyleOptionViewItem::WrapText))
        fault = "the path wraps and its last shown line is cut, hiding the file's name";
    else if (option.textElideMode == Qt::ElideRight || option.textElideMode == Qt::ElideNone)
        fault = "the path is cut at its end, hiding the file's name";
    else if (!shown.endsWith('/' + name))
        fault = "the file's name \"" + name.toStdString() + "\" is cut at its start (the cell shows \"" +
                shown.toStdString() + "\")";
    if (index.data(Qt::ToolTipRole).toString() != text)
        fault += std::string(fault.empty() ? "" : "; ") + "the whole path is not its tooltip";
    return fault;
}

// Why an alert's label does not set its text as an alert does, one line
// each: a lone word on a line of its own that would fit beside the line
// before within the usual width, a line break inside a quoted text, a text
// that ends on a label with nothing after it.
std::vector<std::string> alertTextFaults(const QLabel& label) {
    std::vector<std::string> faults;
    const QString text = label.text();
    const std::string read = AlertText::asRead(text).toStdString();
    if (AlertText::asRead(text).trimmed().endsWith(':'))
        faults.push_back("\"" + read + "\" ends on a label with nothing after it");
    if (!label.wordWrap()) return faults;
    const QFontMetricsF metrics(label.font());
    const int width = label.contentsRect().width() - 2 * label.margin();
    for (const QString& paragraph : text.split('\n')) {
        QTextLayout layout(paragraph, label.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
            line.setLineWidth(width);
        layout.endLayout();
        const auto spans = AlertText::quotedSpans(paragraph);
        for (int index = 0; index < layout.lineCount(); ++index) {
            const QTextLine line = layout.lineAt(index);
            const int end = line.textStart() + line.textLength();
            if (index + 1 < layout.lineCount()) {
                // A quoted text wider than the line has to break somewhere.
                for (const auto& [begin, close] : spans)
                    if (begin < end && end < close &&
                        metrics.horizontalAdvance(AlertText::asRead(paragraph.mid(begin, close - begin))) <=
                            width)
                        faults.push_back(
                            "\"" + read + "\" breaks the quoted " +
                            AlertText::asRead(paragraph.mid(begin, close - begin)).toStdString() +
                            " across lines");
            }
            if (index == 0) continue;
            const QString word =
                AlertText::asRead(paragraph.mid(line.textStart(), line.textLength())).trimmed();
            if (word.contains(' ')) continue;
            const qreal before = layout.lineAt(index - 1).naturalTextWidth();
            if (before + metrics.horizontalAdvance(' ' + word) <= AlertText::maximumWidth)
                faults.push_back("\"" + read + "\" leaves \"" + word.toStdString() +
                                 "\" alone on a line, though it fits beside the line before within " +
                                 std::to_string(AlertText::maximumWidth) + " px");
            // A paragraph's last word alone on its line reads as forgotten,
            // however full the line before is (a piece of a word too wide
            // for any line is not a word).
            else if (index + 1 == layout.lineCount() && paragraph[line.textStart() - 1].isSpace())
                faults.push_back("\"" + read + "\" leaves its last word \"" + word.toStdString() +
                                 "\" alone on a line");
        }
    }
    return faults;
}

}  // namespace

QStringList wrappedLines(const QWidget& widget) {
    if (const auto* wrapping = dynamic_cast<const WrappingLabel*>(&widget)) return wrapping->lines();
    const auto* label = qobject_cast<const QLabel*>(&widget);
    if (label == nullptr || !label->wordWrap() || label->text().isEmpty()) return {};
    const int width = label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(std::max(width, 1));
    layout.endLayout();
    QStringList lines;
    for (int index = 0; index < layout.lineCount(); ++index) {
        const QTextLine line = layout.lineAt(index);
        lines << AlertText::asRead(label->text().mid(line.textStart(), line.textLength()));
    }
    return lines;
}

namespace {

// A path set on several lines breaks only after a "/": a break anywhere else
// splits a file's or a folder's name over two lines ("Tool" / "Number 3"),
// and a reader takes the pieces for two names. Why a wrapped path does not;
// none when it is on one line or breaks only there.
std::vector<std::string> brokenNames(const QString& text, const QStringList& lines) {
    std::vector<std::string> faults;
    const QString read = AlertText::asRead(text);
    // A path alone: a sentence that goes on after it ("….app requires …")
    // wraps as a sentence does.
    if (!read.startsWith('/') || read.mid(read.lastIndexOf('/')).contains(QLatin1String(". ")) ||
        lines.size() < 2)
        return faults;
    // The lines joined give the text back; each break is an offset in it.
    const QString joined = lines.join(QString());
    qsizetype offset = 0;
    qsizetype lastNameStart = -1;
    for (qsizetype index = 0; index + 1 < lines.size(); ++index) {
        offset += lines[index].size();
        if (joined[offset - 1] == '/') continue;
        const qsizetype start = joined.lastIndexOf('/', offset - 1) + 1;
        if (start == lastNameStart) continue;  // one line per name, however often it breaks
        lastNameStart = start;
        qsizetype end = joined.indexOf('/', offset);
        if (end < 0) end = joined.size();
        faults.push_back("\"" + read.toStdString() + "\" breaks the name \"" +
                         joined.mid(start, end - start).toStdString() + "\" over two lines (\"" +
                         joined.mid(start, offset - start).toStdString() + "\" / \"" +
                         joined.mid(offset, end - offset).toStdString() + "\")");
    }
    return faults;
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

std::filesystem::path screenshotCheckFixtureFolder() {
    std::filesystem::path folder = screenshotFolder();
    if (folder.filename().empty()) folder = folder.parent_path();
    folder += "-check-fixtures";
    std::filesystem::create_directories(folder);
    return folder;
}

double contrastRatio(const QColor& first, const QColor& second) {
    return WindowStyle::contrast(first, second);
}

double renderedContrast(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    if (inside.isEmpty()) return 1;
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    const auto background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                                return a.second < b.second;
                            })->first;
    double farthest = 1;
    for (const auto& [colour, count] : counts)
        farthest = std::max(farthest, contrastRatio(QColor(background), QColor(colour)));
    return farthest;
}

QMargins drawnMargins(const QImage& image) {
    if (image.isNull()) return {};
    const QRgb background = image.pixel(0, 0);
    const auto rowEmpty = [&](int y) {
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) return false;
        return true;
    };
    const auto columnEmpty = [&](int x) {
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(x, y) != background) return false;
        return true;
    };
    int top = 0, bottom = 0, left = 0, right = 0;
    while (top < image.height() && rowEmpty(top)) ++top;
    while (bottom < image.height() - top && rowEmpty(image.height() - 1 - bottom)) ++bottom;
    while (left < image.width() && columnEmpty(left)) ++left;
    while (right < image.width() - left && columnEmpty(image.width() - 1 - right)) ++right;
    return {left, top, right, bottom};
}

ScreenshotResult checkScreenshot(QWidget& window, const std::string& name,
                                 const std::vector<std::string>& expectedTexts,
                                 const std::filesystem::path& folder) {
    ScreenshotResult result;
    if (!window.isVisible()) {
        result.problems.push_back(name + ": the window is not shown");
        return result;
    }
    const QImage image = window.grab().toImage();
    result.png = folder / (name + ".png");
    if (!image.save(QString::fromStdString(result.png.string()), "PNG"))
        result.problems.push_back(name + ": cannot write " + result.png.string());

    if (const auto screen = mainScreenFrame(); screen && !screen->contains(window.frameGeometry()))
        result.problems.push_back(name + ": the window lies outside the screen");

    // Everything that shows a text: the widgets, the sections of the shown
    // headers and the cells of the shown item views.
    struct Place {
        std::string description;
        QString text;
        QRect area;  // in the window
        bool visible = false;
        std::string misfit;
        bool title = false;
        std::string pathCut;
    };
    std::vector<Place> places;
    QList<QWidget*> widgets = window.findChildren<QWidget*>();
    widgets.prepend(&window);
    for (QWidget* widget : widgets) {
        if (const auto text = shownText(*widget)) {
            places.push_back({describe(*widget),
                              *text,
                              QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()),
                              widget->isVisible() && widget->width() > 0 && widget->height() > 0,
                              misfit(*widget, *text),
                              false,
                              {}});
        }
        if (!widget->isVisible()) continue;
        if (const auto* header = qobject_cast<const QHeaderView*>(widget); header && header->model()) {
            for (int section = 0; section < header->count(); ++section) {
                if (header->isSectionHidden(section) || header->sectionSize(section) <= 0) continue;
                const QString text =
                    header->model()->headerData(section, header->orientation(), Qt::DisplayRole).toString();
                if (text.isEmpty()) continue;
                const int position = header->sectionViewportPosition(section);
                const QRect inViewport =
                    header->orientation() == Qt::Horizontal
                        ? QRect(position, 0, header->sectionSize(section), header->viewport()->height())
                        : QRect(0, position, header->viewport()->width(), header->sectionSize(section));
                places.push_back(
                    {describe(*header) + " section " + std::to_string(section),
                     text,
                     QRect(header->viewport()->mapTo(&window, inViewport.topLeft()), inViewport.size()),
                     header->viewport()->rect().contains(inViewport),
                     sectionMisfit(*header, section),
                     true,
                     {}});
            }
        } else if (const auto* view = qobject_cast<const QAbstractItemView*>(widget); view && view->model()) {
            const QAbstractItemModel& model = *view->model();
            for (int row = 0; row < model.rowCount(view->rootIndex()); ++row) {
                for (int column = 0; column < model.columnCount(view->rootIndex()); ++column) {
                    const QModelIndex index = model.index(row, column, view->rootIndex());
                    const QRect cell = view->visualRect(index);
                    if (!cell.isValid() || !view->viewport()->rect().intersects(cell)) continue;
                    const QString text = index.data(Qt::DisplayRole).toString();
                    if (text.isEmpty()) continue;
                    places.push_back(
                        {describe(*view) + " cell " + std::to_string(row) + "," + std::to_string(column),
                         text, QRect(view->viewport()->mapTo(&window, cell.topLeft()), cell.size()),
                         view->viewport()->rect().contains(cell), cellMisfit(*view, index), false,
                         pathCellFault(*view, index)});
                }
            }
        }
    }

    // Why a place does not show its text whole; empty when it does.
    const auto fault = [&](const Place& place) -> std::string {
        if (!place.visible) return "not visible";
        if (!window.rect().contains(place.area)) return "outside the window";
        if (!place.misfit.empty()) return place.misfit;
        if (!notBlank(image, place.area)) return "blank in the rendering";
        return {};
    };
    for (const auto& expected : expectedTexts) {
        const QString wanted = AlertText::asRead(QString::fromStdString(expected));
        std::vector<std::string> near;
        bool shown = false;
        for (const Place& place : places) {
            if (AlertText::asRead(place.text) != wanted) continue;
            const std::string why = fault(place);
            if (why.empty()) {
                shown = true;
                break;
            }
            near.push_back(place.description + ": " + why);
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
    // An icon area shows the program's icon whatever the texts asked for: an
    // empty one is seen at once by a user and by nobody reading texts.
    for (QWidget* widget : widgets) {
        const auto* area = qobject_cast<const QLabel*>(widget);
        if (!area || area->objectName() != QLatin1String(kIconAreaName) || !area->isVisible()) continue;
        const QRect place(area->mapTo(&window, QPoint(0, 0)), area->size());
        if (area->pixmap().isNull())
            result.problems.push_back(name + ": the icon area " + describe(*area) +
                                      " is empty (the program has no icon)");
        else if (!window.rect().contains(place))
            result.problems.push_back(name + ": the icon area " + describe(*area) + " is outside the window");
        else if (!notBlank(image, place))
            result.problems.push_back(name + ": the icon area " + describe(*area) +
                                      " is blank in the rendering");
    }
    // A label on a fill of its own (a badge) is read against that fill, not
    // the window's: its text needs the contrast of any text, whatever the
    // texts asked for.
    for (QWidget* widget : widgets) {
        const auto* label = qobject_cast<const QLabel*>(widget);
        if (!label || !label->isVisible() || label->text().isEmpty()) continue;
        const bool ownFill =
            label->autoFillBackground() || label->styleSheet().contains(QLatin1String("background-color"));
        if (!ownFill) continue;
        const QRect place(label->mapTo(&window, QPoint(0, 0)), label->size());
        if (const double contrast = renderedContrast(image, place); contrast < 4.5)
            result.problems.push_back(name + ": " + describe(*label) + " \"" + label->text().toStdString() +
                                      "\" reads at a contrast of " + std::to_string(contrast).substr(0, 4) +
                                      ":1 on its fill, under 4.5:1");
    }
    // A wrapped path is looked at whether a test names it or not.
    for (QWidget* widget : widgets) {
        if (!widget->isVisible() || !shownText(*widget)) continue;
        for (const auto& fault : brokenNames(*shownText(*widget), wrappedLines(*widget)))
            result.problems.push_back(name + ": " + describe(*widget) + ": " + fault);
    }
    // An alert's texts as an alert sets them, whatever the texts asked for.
    if (qobject_cast<const QMessageBox*>(&window) != nullptr) {
        for (QWidget* widget : widgets) {
            const auto* label = qobject_cast<const QLabel*>(widget);
            if (!label || !label->isVisible() || label->text().isEmpty()) continue;
            for (const auto& fault : alertTextFaults(*label))
                result.problems.push_back(name + ": " + describe(*label) + ": " + fault);
        }
    }
    // A title a user can scroll to is measured whether it is in view or not;
    // a path in view is looked at whether a test names it or not.
    for (const Place& place : places) {
        if (place.title && !place.misfit.empty())
            result.problems.push_back(name + ": column title \"" + place.text.toStdString() + "\" is cut; " +
                                      place.description + ": " + place.misfit);
        if (!place.pathCut.empty())
            result.problems.push_back(name + ": " + place.description + " \"" + place.text.toStdString() +
                                      "\": " + place.pathCut);
    }
    return result;
}

}  // namespace qm::test
