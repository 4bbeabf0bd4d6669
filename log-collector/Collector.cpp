/*
 * Gathers logs, crash reports, system information and database copies into one work folder. A run
 * opens that folder, resets the state kept per run (log, budget, receiver), goes through the three
 * collecting steps and writes the log last. For the logs, the open "Library/Logs" folders go into
 * a map, which is narrowed to what the receiver can read and only then listed and copied from,
 * through the open descriptors. Failures of single items are caught close to where they occur and
 * become log lines, so the next item still gets its turn.
 */
#include "log-collector/Collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/root/EnvironmentSetting.h"
#include "platform/root/SystemPath.h"
#include "shared/foundation/OSHelper.h"
#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMTimeFormatter.h"
#include "shared/foundation/QMTreeRemoval.h"
#include "shared/sqlite/QMSQLiteBackup.h"

namespace qm::logcollector {
namespace {

// Each name serves twice: as the source in the store folder and as the copy's name in "Databases".
constexpr const char* kStoreNames[] = {"QuillmarkStorage.db", "CacheStorage.db", "ConfigurationStorage.db",
                                       "ElevationConfigurationStorage.db"};

// The path of `name` inside the folder, whether or not the folder's path ends in "/".
std::string inside(std::string folder, const std::string& name) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    // A folder of "/" has been stripped to an empty string by now, so "/" and "Library" give
    // "/Library", not "//Library".
    return folder + "/" + name;
}

// Compares the text after the last dot, case-sensitively: "a.b.ips" passes, "a.ips.gz" does not,
// and neither does ".ips", whose only dot is at position 0.
bool hasCrashReportExtension(std::string_view name) {
    const auto dot = name.find_last_of('.');
    return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "ips";
}

// The work folder, made when nothing is there. An existing item is used only
// when it is a folder (not a link to one) of the collector's own user that
// nobody else can write in: the name is predictable, and whatever another
// user planted there would have root copy into it and then empty it.
UniqueFd openWorkFolder(const std::string& path) {
    // An existing item is no failure yet; the open and the checks below decide whether it can be
    // used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw QMFileError(errno);
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // Saved first because the lstat below may overwrite errno. The lstat only picks the
        // clearer message for a link; other failures keep the code of the open.
        const int code = errno;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            throw QMFileError(ELOOP, "The work folder " + path + " is a symbolic link");
        throw QMFileError(code);
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the folder that passes the check is the very one
    // returned, even if the path is renamed or replaced meanwhile.
    if (::fstat(folder.get(), &info) != 0) throw QMFileError(errno);
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw QMFileError(EPERM,
                          "The work folder " + path + " belongs to another user or others can write in it");
    return folder;
}

// The account's "Library/Logs", each folder on the way opened as the reader's
// identity without following a link; none where one of them is missing.
std::optional<UniqueFd> openLogsFolder(const AccountItemReader& reader, const std::string& home) {
    const std::string libraryPath = inside(home, "Library");
    const auto homeFolder = reader.openFolder(home);
    if (!homeFolder) return std::nullopt;
    const auto library = reader.openFolderAt(homeFolder->get(), "Library", libraryPath);
    if (!library) return std::nullopt;
    return reader.openFolderAt(library->get(), "Logs", inside(libraryPath, "Logs"));
}

}  // namespace

// Splits the path into parent and name: "/tmp/work" gives "/tmp" and "work", and "/work" gives "/"
// and "work". An empty path, or one ending in "/", names nothing to remove and returns early.
// Clearing the path at the end makes a second call do nothing.
void WorkFolder::remove() {
    folder.reset();
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return;
    removeTreeWithoutFollowing(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
    path.clear();
}

// budget_ is built from the member collaborators_, as the parameter has been moved from by then.
// This relies on collaborators_ being declared before budget_ in the class.
Collector::Collector(std::ostream& output, Collaborators collaborators)
    : output_(output), collaborators_(std::move(collaborators)), budget_(collaborators_.limits) {}

// Defined here, where QMTimeFormatter is complete; the header only declares it, and the unique_ptr
// needs the full type to delete it.
Collector::~Collector() = default;

// The line that would take the log past logBytes is replaced by the closing line, and logCut_ then
// drops whatever follows. With a limit of 1000 bytes and 950 used, an 80-byte line is not added.
// The closing line is exempt from the limit.
void Collector::appendError(const std::string& message) {
    if (logCut_) return;
    if (!timeFormatter_) timeFormatter_ = std::make_unique<QMTimeFormatter>(collaborators_.clock);
    std::string line = timeFormatter_->getCurrentTimestamp() + " [ERROR] " + message + "\n";
    // Failures without end (a folder of countless unreadable items) end the
    // log with one line rather than fill the work folder.
    if (log_.size() + line.size() > collaborators_.limits.logBytes) {
        logCut_ = true;
        line = timeFormatter_->getCurrentTimestamp() + " [ERROR] Later failures are left out of this log\n";
    }
    log_ += line;
}

// The callback holds this, so a reader must not outlive the collector. Notes from readers land in
// the same log, under the same size limit.
AccountItemReader Collector::readerFor(const std::optional<AccountIdentity>& identity) {
    return AccountItemReader(identity, budget_, [this](const std::string& note) { appendError(note); });
}

WorkFolder Collector::collect(const std::string& workFolderName,
                              const std::optional<AccountIdentity>& receiver) {
    WorkFolder work;
    work.path = inside(temporaryDirectory().string(), workFolderName);
    // Stays outside the try block: if the folder is refused, it may be somebody else's, and the
    // cleanup below must not delete it.
    work.folder = openWorkFolder(work.path);
    try {
        // Reset here so that a second collection with the same collector starts with an empty log
        // and a full budget.
        log_.clear();
        logCut_ = false;
        budget_ = CopyBudget(collaborators_.limits);
        receiver_ = receiver;
        output_ << "Collecting users logs" << std::endl;
        collectUsersLogs(work);
        output_ << "Collecting system information" << std::endl;
        collectSystemInformation(work);
        output_ << "Collecting databases" << std::endl;
        collectDatabases(work);
        // Written after the three steps, since any of them may add lines; a run without failures
        // leaves no log file. A failed write is swallowed, so the items already collected are
        // still returned.
        if (!log_.empty()) {
            try {
                writeFileAt(work.folder.get(), "LogCollector.log", log_);
            } catch (const QMFileError&) {
            }
        }
    } catch (...) {
        work.remove();
        throw;
    }
    return work;
}

// Looked up once and kept, so the system's entry has the same key for as long as the collector
// lives.
const std::string& Collector::hostName() {
    if (!hostName_) hostName_ = OSHelper::getComputerHostname();
    return *hostName_;
}

// Accounts without an absolute home path are skipped. For a repeated account name emplace keeps
// the first entry, while the system's entry is assigned last and so replaces an account that
// shares the host name.
std::map<std::string, Collector::AccountHome> Collector::usersHomeFolders() {
    std::map<std::string, AccountHome> homes;
    for (const auto& account : collaborators_.accounts()) {
        if (account.homeDirectory.empty() || account.homeDirectory.front() != '/') continue;
        homes.emplace(account.name, AccountHome{systemPath(account.homeDirectory), account.identity});
    }
    // The system's own logs are read as the collector runs.
    homes[hostName()] = AccountHome{systemPath("/"), std::nullopt};
    return homes;
}

// Opens the folder under the account's own identity. A missing folder is passed over without a
// line here, while an error adds one and the loop goes on with the next account.
Collector::LogsFolders Collector::usersLogsFolders() {
    LogsFolders folders;
    for (const auto& [account, home] : usersHomeFolders()) {
        try {
            auto logs = openLogsFolder(readerFor(home.identity), home.path);
            if (!logs) continue;
            folders[account] = LogsFolder{inside(inside(home.path, "Library"), "Logs"), home.identity,
                                          std::make_shared<UniqueFd>(std::move(*logs)), home.path};
        } catch (const QMFileError& error) {
            appendError("Unable to collect logs for " + account + ". Error " + error.what());
        }
    }
    return folders;
}

// Without a receiver the map stays as it is. Otherwise an entry is kept unchanged, reopened as the
// receiver, or erased.
void Collector::keepWhatTheReceiverCanRead(LogsFolders& logsFolders) {
    if (!receiver_) return;
    for (auto entry = logsFolders.begin(); entry != logsFolders.end();) {
        LogsFolder& logs = entry->second;
        // The system's own logs, and the receiver's own under any of his names.
        if (!logs.identity || logs.identity->uid == receiver_->uid) {
            ++entry;
            continue;
        }
        try {
            // Starts again from the home folder instead of reusing the open descriptor: that one
            // was opened as the account's owner, and using it would skip the receiver's own
            // permission checks on the home and "Library" folders.
            if (auto reopened = openLogsFolder(readerFor(receiver_), logs.home)) {
                logs.identity = receiver_;
                logs.folder = std::make_shared<UniqueFd>(std::move(*reopened));
                logs.readAsReceiver = true;
                ++entry;
                continue;
            }
        } catch (const QMFileError& error) {
            appendError("Unable to collect logs for " + entry->first + ". Error " + error.what());
        }
        // Reached after an error and also when a folder on the way is missing. erase returns the
        // following entry, so the iterator must not be advanced again, and logs no longer refers
        // to anything.
        entry = logsFolders.erase(entry);
    }
}

std::map<std::string, std::vector<std::string>> Collector::productLogFolders(const LogsFolders& logsFolders,
                                                                             const std::string& name) {
    std::map<std::string, std::vector<std::string>> folders;
    for (const auto& [account, logs] : logsFolders) {
        struct stat info {};
        {
            // The block limits the account's identity to this one lookup. If the lookup fails, for
            // instance because the folder does not exist, the account is left out without a line.
            const AccountFileAccess access(logs.identity);
            if (::fstatat(logs.folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        }
        // A link is listed so that its copy is refused with a line of its own.
        if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))
            folders[account].push_back(inside(logs.path, name));
    }
    return folders;
}

// Accounts with no reports get no entry, which keeps collectUsersLogs from making a folder for
// them on this ground.
std::map<std::string, FoundItems> Collector::crashReports(const LogsFolders& logsFolders) {
    std::map<std::string, FoundItems> reports;
    for (const auto& [account, logs] : logsFolders) {
        const AccountItemReader reader = readerFor(logs.identity);
        const std::string diagnosticsPath = inside(logs.path, "DiagnosticReports");
        const auto unentered = [&, &account = account](const std::string& description) {
            appendError("Unable to collect crash dumps for " + account + ". Error " + description);
        };
        try {
            const auto diagnostics =
                reader.openFolderAt(logs.folder->get(), "DiagnosticReports", diagnosticsPath);
            if (!diagnostics) continue;
            // Folders that cannot be entered are reported through the callback only when reading
            // as the receiver; for other readers the walk gets no callback.
            auto found = reader.walk(
                diagnostics->get(), diagnosticsPath, hasCrashReportExtension,
                logs.readAsReceiver ? std::function<void(const std::string&)>(unentered) : nullptr);
            if (!found.empty()) reports.emplace(account, std::move(found));
        } catch (const QMFileError& error) {
            appendError("Unable to collect crash dumps for " + account + ". Error " + error.what());
        }
    }
    return reports;
}

void Collector::collectUsersLogs(const WorkFolder& workFolder) {
    UniqueFd usersLogs;
    try {
        usersLogs = makeFolderAt(workFolder.folder.get(), "UsersLogs");
    } catch (const QMFileError& error) {
        appendError(std::string("Unable to collect users logs. Error ") + error.what());
        return;
    }
    LogsFolders logsFolders = usersLogsFolders();
    // Has to come before the two listings: they use the identity and descriptor stored in the map,
    // and would otherwise list as the accounts' owners.
    keepWhatTheReceiverCanRead(logsFolders);
    const auto products = productLogFolders(logsFolders, "Quillmark");
    const auto reports = crashReports(logsFolders);
    // The union of both listings: an account with only product logs and one with only crash
    // reports each get one folder, and an account with neither gets none.
    std::set<std::string> accounts;
    for (const auto& [account, paths] : products) accounts.insert(account);
    for (const auto& [account, paths] : reports) accounts.insert(account);
    // Gives the conditional below an lvalue to refer to, so the found list is passed on without a
    // copy.
    static const std::vector<std::string> none;
    for (const auto& account : accounts) {
        const auto product = products.find(account);
        const auto report = reports.find(account);
        collectAccount(workFolder, usersLogs.get(), account, logsFolders,
                       product == products.end() ? none : product->second,
                       report == reports.end() ? nullptr : &report->second);
    }
}

void Collector::collectAccount(const WorkFolder&, int usersLogs, const std::string& account,
                               const LogsFolders& logsFolders, const std::vector<std::string>& productFolders,
                               const FoundItems* reports) {
    UniqueFd accountFolder;
    try {
        accountFolder = makeFolderAt(usersLogs, account);
    } catch (const QMFileError& error) {
        appendError("Unable to collect logs for " + account + ". Error " + error.what());
        return;
    }
    // The account came from listings built out of this same map, so at() finds it.
    const LogsFolder& logs = logsFolders.at(account);
    const AccountItemReader reader = readerFor(logs.identity);
    // Shared by failures that copyFolder reports through the callback and those it throws, so both
    // read alike in the log.
    const auto productFailed = [&](const std::string& description) {
        appendError("Unable to collect Quillmark logs for user " + account + ". Error " + description);
    };
    for (const auto& path : productFolders) {
        try {
            // The name is looked up from the open logs folder: a path ending in "Logs/Quillmark"
            // yields "Quillmark".
            reader.copyFolder(logs.folder->get(), path.substr(path.find_last_of('/') + 1), path,
                              accountFolder.get(), productFailed);
        } catch (const QMFileError& error) {
            productFailed(error.what());
        }
    }
    UniqueFd crashDumps;
    try {
        // Made even when the account has no reports. If it fails, only the reports are given up,
        // as the product logs have been copied above.
        crashDumps = makeFolderAt(accountFolder.get(), "CrashDumps");
    } catch (const QMFileError& error) {
        appendError("Unable to collect crash dumps for " + account + ". Error " + error.what());
        return;
    }
    // A null reports pointer ends the loop before its first pass.
    for (std::size_t index = 0; reports && index < reports->size(); ++index) {
        // The found paths start below "DiagnosticReports", but the descriptor is that of "Logs",
        // so the folder is put back in front: "x/a.ips" becomes "DiagnosticReports/x/a.ips".
        const std::string relative = "DiagnosticReports/" + reports->relativePath(index);
        const std::string path = inside(logs.path, relative);
        try {
            reader.copyFile(logs.folder->get(), relative, path, crashDumps.get());
        } catch (const QMFileError& error) {
            appendError("Unable to collect " + fileURLText(path, false) + " for user " + account +
                        ". Error " + error.what());
        }
    }
}

void Collector::collectDatabases(const WorkFolder& workFolder) {
    try {
        // The returned descriptor is dropped, because the backups below reach the folder by path.
        makeFolderAt(workFolder.folder.get(), "Databases");
    } catch (const QMFileError& error) {
        appendError(std::string("Unable to collect databases. Error ") + error.what());
        return;
    }
    const std::string storeFolder = systemPath("/Library/Application Support/Quillmark/");
    const std::string copies = inside(workFolder.path, "Databases");
    for (const char* name : kStoreNames) {
        // One try per store, so a store that cannot be copied costs only itself. It catches
        // std::exception, wider than the QMFileError handled elsewhere, so other standard
        // exceptions from the backup also end as a log line.
        try {
            backupSQLiteDatabase(storeFolder + name, inside(copies, name));
        } catch (const std::exception& error) {
            appendError(std::string("Unable to collect ") + name + " database. Error " + error.what());
        }
    }
}

}  // namespace qm::logcollector
