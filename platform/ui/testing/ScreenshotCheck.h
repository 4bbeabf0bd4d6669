#pragma once

#include <filesystem>
#include <string>
#include <vector>

class QWidget;

namespace qm::test {

// What a user would see of a window, checked without reading pixels as text:
// the window is rendered to `<screenshotFolder()>/<name>.png`, and each
// expected text must be the whole text of a visible widget (a label, a
// wrapping label, a button, a check box, a line edit, a text editor), of a
// column title or of a table cell in view, whose text fits its rectangle as
// laid out (no elision, no clipping, the wrapped height within the widget's),
// which lies inside the window, the window inside the screen, and where the
// rendering is not blank. Every title of a shown header must fit its section
// too, expected or not: beside the sort arrow where it is drawn, and in bold
// when the header highlights a selection's sections. Every shown area of the
// program's icon (applicationIconArea) must show a picture, not be empty or
// blank in the rendering.
// Returns the problems found, one line each; none when all is well. The
// window must be shown.
struct ScreenshotResult {
    std::filesystem::path png;
    std::vector<std::string> problems;
};
ScreenshotResult checkScreenshot(QWidget& window, const std::string& name,
                                 const std::vector<std::string>& expectedTexts);

// QM_SCREENSHOT_DIR when set, else <build folder>/screenshots; made when
// missing.
std::filesystem::path screenshotFolder();

}  // namespace qm::test
