#pragma once

#include <chrono>
#include <functional>

class QApplication;

namespace qm::test {

// The test process's one QApplication, made on first use on the main thread
// with the product's look (WindowStyle) and the main-queue bridge, so that a
// test sees windows exactly as the programs show them. It lives until the
// process ends. Offscreen unless the environment names another platform.
QApplication& testApplication();

// Gives the process a runtime folder of its own for the toolkit when it was
// started without one, removed when the process ends; called before any
// QApplication is made (testApplication does), so that the toolkit never
// makes one in the temporary folder that outlives the program.
void giveOwnRuntimeFolder();

// Runs Qt's events and the main queue until `done` holds or `bound` (real
// time) passes; returns whether it holds. Main thread only.
bool runEventsUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(10));

// Runs the Qt events and main-queue blocks that are ready now, and those
// they make ready.
void processEvents();

}  // namespace qm::test
