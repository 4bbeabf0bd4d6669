/*
 * Gathers facts about the machine, the list of running processes and the list of installed
 * applications, and writes them as three text files into the folder SystemInfo of a collection's
 * work folder. The folder is made first and held open, and each file is then made relative to that
 * descriptor. A file that fails costs one line in the collector's error log and the next one is
 * still tried, whereas a failure to make the folder ends the step. The two text builders return
 * strings and write nothing, so tests can call them without a work folder.
 */
#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "log-collector/Collector.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "shared/base/LibProc.h"
#include "shared/foundation/OSHelper.h"
#include "shared/foundation/QMFileError.h"

namespace qm::logcollector {
namespace {

// The text filled with blanks to the width; a longer text is kept whole.
std::string padded(std::string text, std::size_t width) {
    // The test keeps the unsigned subtraction from wrapping: a text of 70 characters in a width of
    // 64 is returned as it is.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string addressList(const std::vector<std::string>& addresses) {
    std::string list = "[";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) list += ", ";
        list += "\"" + addresses[i] + "\"";
    }
    return list + "]";
}

}  // namespace

std::string Collector::systemInformationText() const {
    return "Hostname:          " + OSHelper::getComputerHostname() + "\n" +
           "Model identifier:  " + OSHelper::getModelIdentifier() + "\n" +
           "OS version:        " + OSHelper::getOSVersion() + "\n" +
           "CPU name:          " + OSHelper::getCPUName() + "\n" +
           "Architecture:      " + OSHelper::getArchitecture() + "\n" +
           "Processor count:   " + std::to_string(OSHelper::getProcessorCount()) + "\n" +
           "RAM:               " + OSHelper::getRam() + "\n" +
           "IP adresses:       " + addressList(OSHelper::getIPAddresses());
}

std::vector<RunningProcessInfo> Collector::runningProcesses() const {
    const auto source = currentProcessInfoSource();
    std::vector<RunningProcessInfo> processes;
    for (const pid_t pid : LibProc::getAllPids()) {
        const auto path = source->pidPath(pid);
        if (!path || path->empty()) continue;
        // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path becomes
        // the name; "/bin/zsh" gives 4 + 1 and so "zsh".
        processes.push_back({static_cast<int32_t>(pid), path->substr(path->find_last_of('/') + 1), *path});
    }
    return processes;
}

std::string Collector::runningProcessesText() const {
    auto processes = runningProcesses();
    // Names compare byte by byte, so "Finder" comes before "bash"; the stable sort keeps processes
    // of one name in the order the system listed them.
    std::stable_sort(
        processes.begin(), processes.end(),
        [](const RunningProcessInfo& a, const RunningProcessInfo& b) { return a.name < b.name; });
    std::string text;
    for (const auto& process : processes)
        text += padded(std::to_string(process.pid), 4) + " " + padded(process.name, 64) + " " + process.url +
                "\n";
    return text;
}

void Collector::collectSystemInformation(const WorkFolder& workFolder) {
    UniqueFd systemInfo;
    try {
        systemInfo = makeFolderAt(workFolder.folder.get(), "SystemInfo");
    } catch (const QMFileError& error) {
        appendError(std::string("Unable to collect data about system. Error ") + error.what());
        return;
    }
    try {
        writeFileAt(systemInfo.get(), "SystemInfo.txt", systemInformationText());
    } catch (const QMFileError&) {
        appendError("Unable to collect system info");
    }
    try {
        writeFileAt(systemInfo.get(), "RunningProcesses.txt", runningProcessesText());
    } catch (const QMFileError&) {
        appendError("Unable to collect running processes");
    }
    collectInstalledApps(systemInfo.get());
}

// The tool runs without a shell, its output going into a file the collector
// made itself: no path of the work folder is ever read as a command.
void Collector::collectInstalledApps(int systemInfo) {
    const UniqueFd file(::openat(systemInfo, "InstalledApps.txt",
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
    if (!file) {
        appendError(std::string("Unable to collect installed apps. Error ") + QMFileError(errno).what());
        return;
    }
    try {
        Subprocess tool = Subprocess::spawn(systemPath(collaborators_.systemProfilerPath),
                                            {"SPApplicationsDataType"}, Subprocess::Output::captured);
        // The output is read to its end before the wait, since a tool blocked on a full pipe would
        // never exit. The exit status is not looked at, so whatever a failing tool printed is
        // still written.
        const std::string output = tool.readOutputToEnd();
        tool.waitUntilExit();
        writeAll(file.get(), output);
    } catch (const SubprocessError& error) {
        // A machine without the tool has the empty file, as when a shell
        // could not find it.
        if (error.code() == ENOENT) return;
        appendError(std::string("Unable to collect installed apps. Error ") + error.what());
    } catch (const QMFileError& error) {
        appendError(std::string("Unable to collect installed apps. Error ") + error.what());
    }
}

}  // namespace qm::logcollector
