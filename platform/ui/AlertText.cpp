#include "platform/ui/AlertText.h"

#include <QFontMetricsF>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace qm {

namespace {

constexpr QChar kWordJoiner(0x2060);
constexpr QChar kBreakOpportunity(0x200B);
constexpr QChar kNoBreakSpace(0x00A0);

bool opensQuote(const QString& text, int at) {
    if (at == 0) return true;
    const QChar before = text[at - 1];
    return before.isSpace() || before == '(' || before == '[' || before == '"';
}

bool closesQuote(const QString& text, int at) {
    if (at + 1 == text.size()) return true;
    const QChar after = text[at + 1];
    return after.isSpace() || QStringLiteral(".,;:!?)]\"").contains(after);
}

bool insideAny(const std::vector<std::pair<int, int>>& spans, int at) {
    return std::any_of(spans.begin(), spans.end(),
                       [at](const auto& span) { return span.first <= at && at < span.second; });
}

// The blanks that end a sentence ("... folder. Please ..."): after a full
// stop, question or exclamation mark, before a capital, a digit or a quote,
// and not inside a quoted text.
std::vector<int> sentenceBreaks(const QString& text, const std::vector<std::pair<int, int>>& spans) {
    std::vector<int> breaks;
    for (int at = 1; at + 1 < text.size(); ++at) {
        if (text[at] != ' ' || !QStringLiteral(".!?").contains(text[at - 1])) continue;
        const QChar next = text[at + 1];
        if ((next.isUpper() || next.isDigit() || next == '\'' || next == '"') && !insideAny(spans, at))
            breaks.push_back(at);
    }
    return breaks;
}

qreal widthOf(const QString& paragraph, const QFontMetricsF& metrics) {
    return metrics.horizontalAdvance(AlertText::asRead(paragraph));
}

// One paragraph of the text, shown.
QString shownParagraph(const QString& text, const QFontMetricsF& metrics) {
    const auto spans = AlertText::quotedSpans(text);
    QString result = text;
    if (widthOf(text, metrics) > AlertText::maximumWidth)
        for (const int at : sentenceBreaks(text, spans)) result[at] = '\n';
    // A joiner after every character inside a quoted text that fits a line
    // but its last, and after a blank before a number: no break falls there.
    std::vector<bool> joinAfter(static_cast<std::size_t>(text.size()), false);
    for (const auto& [begin, end] : spans) {
        if (metrics.horizontalAdvance(text.mid(begin, end - begin)) > AlertText::maximumWidth) continue;
        for (int at = begin; at + 1 < end; ++at)
            if (!text[at].isLetterOrNumber()) joinAfter[static_cast<std::size_t>(at)] = true;
    }
    for (int at = 0; at + 1 < text.size(); ++at)
        if (text[at] == ' ' && text[at + 1].isDigit() && result[at] != '\n')
            joinAfter[static_cast<std::size_t>(at)] = true;
    // A line that wraps keeps its last two words together: its last word is
    // never left alone on a line of its own. The blank between them does not
    // break (a joiner after a blank does not stop a break there).
    for (int begin = 0; begin < result.size();) {
        int end = static_cast<int>(result.indexOf('\n', begin));
        if (end < 0) end = static_cast<int>(result.size());
        if (widthOf(result.mid(begin, end - begin), metrics) > AlertText::maximumWidth) {
            int last = end - 1;
            while (last > begin && result[last] == ' ') --last;
            const int blank = static_cast<int>(result.lastIndexOf(' ', last));
            if (blank > begin) result[blank] = kNoBreakSpace;
        }
        begin = end + 1;
    }
    // A piece of a word (up to a slash) wider than a line has nowhere to
    // break and would stretch the alert past the screen: it may break after
    // any of its characters.
    std::vector<bool> breakAfter(static_cast<std::size_t>(text.size()), false);
    for (int begin = 0; begin < text.size();) {
        int end = begin;
        while (end < text.size() && !text[end].isSpace() && text[end] != '/') ++end;
        if (metrics.horizontalAdvance(text.mid(begin, end - begin)) > AlertText::maximumWidth)
            for (int at = begin; at + 1 < end; ++at) breakAfter[static_cast<std::size_t>(at)] = true;
        begin = end + 1;
    }
    QString joined;
    joined.reserve(result.size() * 2);
    for (int at = 0; at < result.size(); ++at) {
        joined += result[at];
        if (joinAfter[static_cast<std::size_t>(at)]) joined += kWordJoiner;
        if (breakAfter[static_cast<std::size_t>(at)]) joined += kBreakOpportunity;
    }
    return joined;
}

}  // namespace

std::vector<std::pair<int, int>> AlertText::quotedSpans(const QString& text) {
    std::vector<std::pair<int, int>> spans;
    for (int at = 0; at < text.size(); ++at) {
        if (text[at] != '\'' || !opensQuote(text, at)) continue;
        for (int end = at + 1; end < text.size(); ++end) {
            if (text[end] == '\'' && closesQuote(text, end)) {
                spans.emplace_back(at, end + 1);
                at = end;
                break;
            }
        }
    }
    return spans;
}

QString AlertText::asRead(const QString& shownText) {
    QString text = shownText;
    text.remove(kWordJoiner).remove(kBreakOpportunity);
    text.replace('\n', ' ').replace(QChar(QChar::LineSeparator), ' ').replace(kNoBreakSpace, ' ');
    return text;
}

QString AlertText::shown(const QString& text, const QFont& font) {
    // Shown again, a text keeps its line breaks and gets its joiners anew.
    QString plain = text;
    plain.remove(kWordJoiner).remove(kBreakOpportunity).replace(kNoBreakSpace, ' ');
    const QFontMetricsF metrics(font);
    QStringList paragraphs = plain.split('\n');
    for (auto& paragraph : paragraphs) paragraph = shownParagraph(paragraph, metrics);
    return paragraphs.join('\n');
}

int AlertText::columnWidth(const std::vector<std::pair<QString, QFont>>& texts) {
    qreal widest = 0;
    for (const auto& [text, font] : texts) {
        const QFontMetricsF metrics(font);
        for (const auto& paragraph : shown(text, font).split('\n'))
            widest = std::max(widest, widthOf(paragraph, metrics));
    }
    // A pixel for the layout's rounding of each glyph's advance.
    return std::clamp(static_cast<int>(std::ceil(widest)) + 1, minimumWidth, maximumWidth);
}

}  // namespace qm
