#pragma once

#include <QFont>
#include <QString>
#include <utility>
#include <vector>

namespace qm {

// How an alert sets its texts: in a column at least minimumWidth wide and as
// wide as its longest sentence up to maximumWidth, the usual width of an
// alert's text. A text that fits that width takes one line; a longer one
// starts each sentence on a line of its own, and only a sentence longer than
// the width wraps, never leaving its last word alone on a line. A quoted text (a path, a host) that fits the
// width and a number are never separated from what they belong to by a line break.
struct AlertText {
    static constexpr int minimumWidth = 300;
    static constexpr int maximumWidth = 400;

    // The text as the alert shows it: the same words, with a line break
    // between sentences where the whole does not fit maximumWidth, and
    // invisible word joiners (U+2060) that keep a quoted text and a number
    // whole, a no-break space (U+00A0) that keeps a wrapping sentence's last
    // two words together, and zero-width spaces (U+200B) inside a piece of a
    // word wider than maximumWidth, which would otherwise run past the
    // alert's edge.
    static QString shown(const QString& text, const QFont& font);

    // The width of the column that shows these texts (each as `shown` makes
    // it) in these fonts.
    static int columnWidth(const std::vector<std::pair<QString, QFont>>& texts);

    // The words a reader reads in a shown text: without the joiners and
    // zero-width spaces, line breaks and no-break spaces read as the blanks
    // they stand for.
    static QString asRead(const QString& shownText);

    // The [begin, end) spans of the text between single quotes: a quote that
    // opens follows the start or a blank or an opening bracket, and the one
    // that closes it comes before the end, a blank or punctuation.
    static std::vector<std::pair<int, int>> quotedSpans(const QString& text);
};

}  // namespace qm
