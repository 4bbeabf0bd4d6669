/*
 * Measures, shortens and marks up paths so that the last component stays readable longest. The
 * width check and the elision both find that component through nameStart, so they agree on where
 * the folders end. No state is kept between calls, and the metrics passed in must be those of the
 * font that draws the text.
 */
#include "platform/ui/PathText.h"

#include <algorithm>

namespace qm {

namespace {

// The path cut after each "/": the pieces a line may end with.
QStringList pieces(const QString& path) {
    QStringList result;
    qsizetype start = 0;
    for (qsizetype at = path.indexOf('/'); at >= 0; at = path.indexOf('/', at + 1)) {
        result << path.mid(start, at + 1 - start);
        start = at + 1;
    }
    if (start < path.size()) result << path.mid(start);
    return result;
}

// Where the file's name starts: after the last "/" but the ones that end a
// folder's path ("/Users/ann/Reports/" names "Reports/").
qsizetype nameStart(const QString& path) {
    // For "/Users/ann/Reports/" end drops from 19 to 18, the search from 17 finds the slash at 10,
    // and the name starts at 11.
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    return path.lastIndexOf('/', end - 1) + 1;
}

}  // namespace

QString PathText::fileName(const QString& path) {
    return path.mid(nameStart(path));
}

qreal PathText::nameWidth(const QString& path, const QFontMetricsF& metrics) {
    const QString name = fileName(path);
    if (name.size() == path.size()) return metrics.horizontalAdvance(name);
    return metrics.horizontalAdvance(QString(ellipsis) + '/' + name);
}

QString PathText::elided(const QString& path, const QFontMetricsF& metrics, qreal width) {
    if (metrics.horizontalAdvance(path) <= width) return path;
    const qsizetype slash = nameStart(path) - 1;
    const QString name = path.mid(slash + 1);
    // At -1 the path has no slash and at 0 only the root precedes the name, so there is no folder
    // to shorten.
    if (slash <= 0 || nameWidth(path, metrics) > width)
        return metrics.elidedText(name, Qt::ElideMiddle, width);
    const QString tail = '/' + name;
    QString head =
        metrics.elidedText(path.left(slash), Qt::ElideRight, width - metrics.horizontalAdvance(tail));
    if (head.isEmpty()) head = ellipsis;
    return head + tail;
}

QString PathText::wrappable(const QString& path, bool joiners) {
    QString result;
    result.reserve(path.size() * 2);
    for (const QChar character : path) {
        if (character == ' ') {
            result += QChar(QChar::Nbsp);
            continue;
        }
        result += character;
        // A joiner between the two halves of a surrogate pair would split one character, so
        // neither half gets one.
        if (joiners && character != '/' && !character.isLetterOrNumber() && !character.isSurrogate())
            result += QChar(0x2060);
    }
    return result;
}

qreal PathText::widestPiece(const QString& path, const QFontMetricsF& metrics) {
    qreal widest = 0;
    for (const QString& piece : pieces(path)) widest = std::max(widest, metrics.horizontalAdvance(piece));
    return widest;
}

}  // namespace qm
