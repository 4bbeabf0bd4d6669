#pragma once

#include <QMargins>
#include <QRect>
#include <QStringList>
#include <filesystem>
#include <string>
#include <vector>

class QColor;
class QImage;
class QWidget;

namespace qm::test {

// QM_SCREENSHOT_DIR when set, else <build folder>/screenshots; made when
// missing. It holds the product's windows only.
std::filesystem::path screenshotFolder();

// Where the screenshot check's own tests leave the windows they make, faults
// on purpose among them: <screenshotFolder()>-check-fixtures, beside it.
std::filesystem::path screenshotCheckFixtureFolder();

// What a user would see of a window, checked without reading pixels as text:
// the window is rendered to `<folder>/<name>.png`, and each
// expected text must be the whole text of a visible widget (a label, a
// wrapping label, a button, a check box, a line edit, a text editor), of a
// column title or of a table cell in view, whose text fits its rectangle as
// laid out (no elision, no clipping, the wrapped height within the widget's),
// which lies inside the window, the window inside the screen, and where the
// rendering is not blank. Every title of a shown header must fit its section
// too, expected or not: beside the sort arrow where it is drawn, and in bold
// when the header highlights a selection's sections. Every shown area of the
// program's icon (applicationIconArea) must show a picture, not be empty or
// blank in the rendering. A cell in view that shows a path too long for it,
// named or not, must keep the file's name whole in view after a "/" (the
// folders elided, on one line) and have the whole path as its tooltip. A
// label or a wrapping label showing a path alone on several lines must break
// it only after a "/", never inside a name. A label on a fill of its own (a
// style sheet's background colour or its own filled background: a badge)
// must read at 4.5:1 against that fill in the rendering. An alert (a message box)
// must also set its texts as an alert does: no wrapped line that is a lone
// word which would fit beside the line before within AlertText::maximumWidth,
// no paragraph whose last word is alone on its line, no line break inside a
// quoted text, and no text ending on a label with nothing after it.
// Texts are compared as read (AlertText::asRead): the joiners and line
// breaks an alert sets are layout, not words. A line edit's text is its
// placeholder while it is empty.
// Returns the problems found, one line each; none when all is well. The
// window must be shown.
struct ScreenshotResult {
    std::filesystem::path png;
    std::vector<std::string> problems;
};
ScreenshotResult checkScreenshot(QWidget& window, const std::string& name,
                                 const std::vector<std::string>& expectedTexts,
                                 const std::filesystem::path& folder = screenshotFolder());

// The lines a word-wrapped label or a wrapping label shows its text on, each
// as read (AlertText::asRead); none for a text that does not wrap.
QStringList wrappedLines(const QWidget& widget);

// The contrast ratio of two colours as the accessibility guidelines define
// it, from 1 (the same) to 21 (black on white); 4.5 is the least for a text,
// 3 for an icon.
double contrastRatio(const QColor& first, const QColor& second);

// The contrast a user sees in `area` of a rendering: between the colour most
// of the area has (the background) and the drawn colour farthest from it
// (the text's or the icon's own, at the core of its strokes).
double renderedContrast(const QImage& image, const QRect& area);

// How far the drawn content of a rendering lies from each of its edges: the
// rows and columns, counted from each edge, that hold nothing but the
// background (the colour of the top left corner).
QMargins drawnMargins(const QImage& image);

}  // namespace qm::test
