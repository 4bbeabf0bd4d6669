#pragma once

#include <QFontMetricsF>
#include <QString>
#include <QStringList>

namespace qm {

// How a path is shown where it may not fit: its file's name, the part a user
// looks for, keeps its room whole, and the folders before it give way.
struct PathText {
    static constexpr QChar ellipsis = QChar(0x2026);

    // The file's name: what follows the last "/" (the whole text without
    // one); a folder's, with the "/" that ends it, for a path ending in "/".
    static QString fileName(const QString& path);

    // The path as it fits `width`: whole when it fits, else the folders
    // elided from their end ("/Users/ann/Li…/Tool Number 7"), and only when
    // "…/" and the name alone do not fit, the name elided in its middle.
    static QString elided(const QString& path, const QFontMetricsF& metrics, qreal width);

    // The width "…/" and the file's name need: the least a cell showing the
    // path needs to keep the name whole.
    static qreal nameWidth(const QString& path, const QFontMetricsF& metrics);

    // The path as a text that a layout breaking between words breaks only
    // after a "/": its blanks are no-break spaces (read, and copied, as
    // blanks) and, with `joiners`, an invisible word joiner (U+2060) follows
    // every other mark a line might end at ("Tool-" / "Number 3"). A copied
    // selection keeps the joiners: a text a user selects goes without them.
    static QString wrappable(const QString& path, bool joiners = true);

    // The widest piece a path set so keeps on one line: a name with the "/"
    // that ends it.
    static qreal widestPiece(const QString& path, const QFontMetricsF& metrics);
};

}  // namespace qm
