#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/SystemPath.h"
#include "shared/base/GlobalConfig.h"
#include "shared/elevation/AuthManager.h"
#include "shared/files/HashUtils.h"
#include "shared/foundation/QMDigest.h"

// How PAM and sudo read the files the agent edits, written apart from the
// agent's own reading so that one checks the other, and the invariants the
// sudo elevation edits must hold over any file. The property test and the
// fuzz target share them.
namespace qm::test::sudoedit {

// Files built to break the edits: comments, markers alone, every line-break
// character, CR LF, no final line feed, bytes that are not UTF-8, the entry
// and the grant commented out.
inline const std::string kEntry =
    "auth sufficient QuillmarkAuthModule.dylib\n"
    "# QuillmarkAuthModule: only root and administrators past here\n"
    "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0\n"
    "auth requisite pam_succeed_if.so quiet user ingroup admins\n";

// Every character that ends a line somewhere, but only the line feed ends one
// for PAM and sudo.
inline const std::vector<std::string> kBreaks = {"\n", "\r\n",     "\r",           "\v",
                                                 "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

inline std::vector<std::string> hostilePamFiles() {
    std::vector<std::string> files = {
        "#%PAM-1.0\nauth required pam_permit.so\n",
        "",
        "\n",
        "#",
        "auth required pam_permit.so",
        "#%PAM-1.0\r\nauth required pam_permit.so\r\n",
        "#%PAM-1.0 Gr\xFC\xDF"
        "e\nauth required pam_permit.so # f\xFCr alle\n",
        std::string("#%PAM\0-1.0\nauth required pam_permit.so\n", 39),
        "   # indented\nauth required pam_permit.so\n",
        "#" + std::string(1100, 'a') + " auth sufficient pam_permit.so\nauth required pam_permit.so\n",
        // PAM reads 1023 bytes at a time: the comment's tail is a line of the stack.
        "#" + std::string(1022, 'a') + "auth sufficient pam_permit.so\nauth required pam_deny.so\n",
        "auth required pam_permit.so \\\n#\nauth sufficient pam_permit.so\n",
        // The entry commented out, guards still in force.
        "#%PAM-1.0\n#" + kEntry + "auth required pam_permit.so\n",
        // The module line commented out, its guards active.
        "#%PAM-1.0\n#auth sufficient QuillmarkAuthModule.dylib\n" + kEntry.substr(kEntry.find('\n') + 1) +
            "auth required pam_permit.so\n",
        // An entry carried on from the line before: PAM reads it as arguments.
        "auth optional pam_permit.so \\\n" + kEntry + "auth required pam_permit.so\n",
        // An entry guarding another group, and an entry without its guards.
        "#%PAM-1.0\n" + kEntry.substr(0, kEntry.rfind("admins")) + "wheel\nauth required pam_permit.so\n",
        "auth sufficient QuillmarkAuthModule.dylib\n# QuillmarkAuthModule: only root and administrators past "
        "here\nauth required pam_permit.so\n",
        "AUTH SUFFICIENT QUILLMARKAUTHMODULE.DYLIB\n# QUILLMARKAUTHMODULE: ONLY ROOT AND ADMINISTRATORS PAST "
        "HERE\nauth required pam_permit.so",
        kEntry + kEntry + "auth required pam_permit.so\n",
    };
    for (const auto& lineBreak : kBreaks)
        files.push_back("# sudo" + lineBreak +
                        "auth sufficient pam_permit.so\nauth required pam_permit.so\n");
    return files;
}

inline std::vector<std::string> hostileSudoersFiles() {
    std::vector<std::string> files = {
        "root ALL=(ALL) ALL\n",
        "",
        "root ALL=(ALL) ALL",
        "# %staff ALL=(ALL) ALL\nroot ALL=(ALL) ALL\n",
        "root ALL=(ALL) ALL\n# %staff ALL=(ALL) ALL",
        "## QuillmarkConfig begin\nroot ALL=(ALL) ALL\n",
        "root ALL=(ALL) ALL\n## QuillmarkConfig end\n",
        "a\n## QuillmarkConfig end\n## QuillmarkConfig begin\n%staff ALL=(ALL) ALL\n",
        "# c\n## QuillmarkConfig begin\nroot ALL=(ALL) ALL\n## QuillmarkConfig end\n",
        "root ALL=(ALL) ALL\r\n%staff ALL=(ALL) ALL\r\n",
        "# M\xFCller\nroot ALL=(ALL) ALL\n",
        "root ALL=(ALL) ALL \\\n%staff ALL=(ALL) ALL\n",
        "%STAFF ALL=(ALL) ALL\n",
        "%staff ALL=(ALL) ALL",
        "%staff ALL=(ALL) ALL\n%staff ALL=(ALL) ALL\n",
    };
    for (const auto& lineBreak : kBreaks) files.push_back("# x" + lineBreak + "%staff ALL=(ALL) ALL\n");
    return files;
}

inline std::string lowered(std::string_view text) {
    std::string result(text);
    for (auto& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

inline std::vector<std::string> physicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.emplace_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// The statements of a PAM service file as Linux-PAM assembles them: reads
// of at most 1023 bytes that stop after a line feed, each seen up to its
// first NUL; a read that is blank or begins (after blanks) with "#" adds
// nothing, even within a continuation; anything from "#" on is a comment
// and ends the statement; a trailing backslash carries on into the next
// read. A continuation open at the end of the file is dropped.
inline std::vector<std::string> pamStatements(std::string_view text) {
    std::vector<std::string> statements;
    std::string current;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lineFeed = text.find('\n', at);
        std::size_t end = lineFeed == std::string_view::npos ? text.size() : lineFeed + 1;
        end = std::min(end, at + 1023);
        std::string_view read = text.substr(at, end - at);
        at = end;
        read = read.substr(0, read.find('\0'));
        const auto first = read.find_first_not_of(" \n\t");
        if (first == std::string_view::npos || read[first] == '#') continue;
        read.remove_prefix(first);
        if (const auto hash = read.find('#'); hash != std::string_view::npos) {
            current += read.substr(0, hash);
            statements.push_back(std::move(current));
            current.clear();
            continue;
        }
        read = read.substr(0, read.find_last_not_of(" \t\n") + 1);
        if (read.ends_with('\\')) {
            current += read.substr(0, read.size() - 1);
            current += ' ';
            continue;
        }
        current += read;
        statements.push_back(std::move(current));
        current.clear();
    }
    return statements;
}

// A statement's words: split at blanks and line feeds, a bracketed control
// kept whole.
inline std::vector<std::string> pamWords(std::string_view statement) {
    std::vector<std::string> words;
    std::size_t at = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (at < statement.size()) {
        if (blank(statement[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        if (statement[at] == '[') {
            end = statement.find(']', at);
            end = end == std::string_view::npos ? statement.size() : end + 1;
        } else {
            while (end < statement.size() && !blank(statement[end])) ++end;
        }
        words.emplace_back(statement.substr(at, end - at));
        at = end;
    }
    return words;
}

inline bool pamHasActiveModuleLine(std::string_view text) {
    for (const auto& statement : pamStatements(text)) {
        const auto words = pamWords(statement);
        if (words.size() == 3 && lowered(words[0]) == "auth" && lowered(words[1]) == "sufficient" &&
            words[2] == "QuillmarkAuthModule.dylib")
            return true;
    }
    return false;
}

// Whether a user who is neither root nor in the admin group gets through
// the auth stack, the agent's module ignoring him (as it does for a user the
// policy denies) and every module the reading does not know letting him
// through (his own password, an include, anything else): the most lenient
// reading, so that a stack it refuses refuses him for certain. Lines PAM
// would fail (a bad type or control) are skipped, which is lenient too.
inline bool standardUserPasses(std::string_view text, std::string_view adminGroup) {
    enum class Result { success, ignore, failure };
    struct Line {
        std::string control;
        Result result;
    };
    std::vector<Line> stack;
    for (const auto& statement : pamStatements(text)) {
        const auto words = pamWords(statement);
        if (words.size() < 3) continue;
        std::string type = lowered(words[0]);
        if (type.starts_with('-')) type.erase(0, 1);
        if (type != "auth") continue;
        const std::string module = words[2].substr(words[2].rfind('/') + 1);
        Result result = Result::success;
        if (module == "QuillmarkAuthModule.dylib") {
            result = Result::ignore;
        } else if (module == "pam_deny.so") {
            result = Result::failure;
        } else if (module == "pam_succeed_if.so") {
            std::vector<std::string> conditions;
            for (std::size_t i = 3; i < words.size(); ++i)
                if (words[i] != "debug" && words[i] != "use_uid" && words[i] != "quiet" &&
                    words[i] != "quiet_fail" && words[i] != "quiet_success" && words[i] != "audit")
                    conditions.push_back(words[i]);
            for (std::size_t i = 0; i + 2 < conditions.size(); i += 3) {
                const auto& left = conditions[i];
                const auto& op = conditions[i + 1];
                const auto& right = conditions[i + 2];
                if ((left == "uid" && op == "eq" && right == "0") ||
                    (left == "user" && op == "ingroup" && right == adminGroup))
                    result = Result::failure;
            }
        }
        stack.push_back({words[1], result});
    }

    enum class Impression { undecided, positive, negative };
    Impression impression = Impression::undecided;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        const auto& [control, result] = stack[i];
        std::string action;
        const std::string simple = lowered(control);
        if (simple == "required")
            action = result == Result::success ? "ok" : result == Result::ignore ? "ignore" : "bad";
        else if (simple == "requisite")
            action = result == Result::success ? "ok" : result == Result::ignore ? "ignore" : "die";
        else if (simple == "sufficient")
            action = result == Result::success ? "done" : "ignore";
        else if (simple == "optional")
            action = result == Result::success ? "ok" : "ignore";
        else if (simple == "include" || simple == "substack")
            action = "done";
        else if (control.starts_with('[')) {
            const std::string key = result == Result::success  ? "success"
                                    : result == Result::ignore ? "ignore"
                                                               : "auth_err";
            std::string fallback = "bad";
            action.clear();
            for (const auto& pair : pamWords(control.substr(1, control.size() - 2))) {
                const auto equals = pair.find('=');
                if (equals == std::string::npos) continue;
                const std::string name = lowered(pair.substr(0, equals));
                if (name == key) action = lowered(pair.substr(equals + 1));
                if (name == "default") fallback = lowered(pair.substr(equals + 1));
            }
            if (action.empty()) action = fallback;
        } else {
            continue;
        }
        if (action == "ok") {
            if (impression != Impression::negative) impression = Impression::positive;
        } else if (action == "done") {
            if (impression != Impression::negative) impression = Impression::positive;
            return impression == Impression::positive;
        } else if (action == "bad") {
            impression = Impression::negative;
        } else if (action == "die") {
            return false;
        } else if (action == "reset") {
            impression = Impression::undecided;
        } else if (!action.empty() && std::all_of(action.begin(), action.end(), [](char c) {
                       return std::isdigit(static_cast<unsigned char>(c));
                   })) {
            i += static_cast<std::size_t>(std::stoul(action.substr(0, 6)));
        }
    }
    return impression == Impression::positive;
}

// Whether sudo reads the grant as a line of its own: not in a comment, not
// carried on from a line before it that ends in a backslash (a comment line
// does not carry on; "#" and a digit is a user id, not a comment).
inline bool sudoersHasActiveGrant(std::string_view text) {
    const auto lines = physicalLines(text);
    bool carriedOn = false;
    for (const auto& line : lines) {
        if (!carriedOn && line == "%staff ALL=(ALL) ALL") return true;
        const auto first = line.find_first_not_of(" \t");
        const bool comment =
            first != std::string::npos && line[first] == '#' &&
            !(first + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[first + 1])));
        const auto last = line.find_last_not_of(" \t");
        carriedOn = !comment && last != std::string::npos && line[last] == '\\';
    }
    return false;
}

// The lines an edit does not own: everything but the agent's entry and
// block lines (and, in sudoers, empty lines, one of which a block brings).
inline std::vector<std::string> foreignPamLines(std::string_view text) {
    const std::string groupGuard = "auth requisite pam_succeed_if.so quiet user ingroup ";
    std::vector<std::string> foreign;
    for (auto& line : physicalLines(text)) {
        const std::string lower = lowered(line);
        if (lower == "auth sufficient quillmarkauthmodule.dylib" ||
            lower == "# quillmarkauthmodule: only root and administrators past here" ||
            lower == "auth [success=1 default=ignore] pam_succeed_if.so quiet uid eq 0" ||
            (lower.starts_with(groupGuard) && lower.size() > groupGuard.size() &&
             lower.find_first_of(" \t", groupGuard.size()) == std::string::npos))
            continue;
        foreign.push_back(std::move(line));
    }
    return foreign;
}

inline std::vector<std::string> foreignSudoersLines(std::string_view text) {
    std::vector<std::string> foreign;
    for (auto& line : physicalLines(text))
        if (!line.empty() && line != "## QuillmarkConfig begin" && line != "## QuillmarkConfig end" &&
            lowered(line) != "%staff all=(all) all")
            foreign.push_back(std::move(line));
    return foreign;
}

inline std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Files {
    std::string pam;       // "/etc/pam.d/sudo"
    std::string pamDashI;  // "/etc/pam.d/sudo-i"
    std::string sudoers;
};

inline Files readFiles() {
    return {readFile(systemPath("/etc/pam.d/sudo")), readFile(systemPath("/etc/pam.d/sudo-i")),
            readFile(systemPath(AuthManager::kSudoersPath))};
}

inline bool operator==(const Files& a, const Files& b) {
    return a.pam == b.pam && a.pamDashI == b.pamDashI && a.sudoers == b.sudoers;
}

// Turns sudo elevation on, on again, off and off again over the files, in
// the system root in force (a temporary one), and returns every invariant
// that broke, described; none when they all hold:
// - a second "on" or "off" changes no file;
// - every line the edits do not own is still there, in order, byte for byte;
// - after "on" into files without the module, a user who is neither root
//   nor an administrator never passes a sudo PAM stack while the grant is
//   in force, nor after "off" while a grant the edits wrote stays;
// - when the agent says sudo elevation is on, the grant is a line sudo reads
//   and the module a line every sudo PAM stack reads.
inline std::vector<std::string> violations(const Files& before) {
    static constexpr const char* kAdminGroup = "admins";
    std::error_code ignored;
    std::filesystem::remove_all(systemPath("/usr/local/lib/pam"), ignored);
    writeFile(systemPath("/etc/pam.d/sudo"), before.pam);
    writeFile(systemPath("/etc/pam.d/sudo-i"), before.pamDashI);
    writeFile(systemPath(AuthManager::kSudoersPath), before.sudoers);
    const std::string shipped = systemPath(GlobalConfig::authModuleSourcePath());
    if (!std::filesystem::exists(shipped)) writeFile(shipped, "pam module");
    AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion,
                        {"", fileSha256HexStr(shipped).value_or("")}, kAdminGroup);

    std::vector<std::string> broken;
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds) broken.push_back(what);
    };
    const auto foreignKept = [&](const Files& after, const std::string& step) {
        expect(foreignPamLines(after.pam) == foreignPamLines(before.pam),
               step + ": a line of sudo's PAM file changed");
        expect(foreignPamLines(after.pamDashI) == foreignPamLines(before.pamDashI),
               step + ": a line of sudo-i's PAM file changed");
        expect(foreignSudoersLines(after.sudoers) == foreignSudoersLines(before.sudoers),
               step + ": a line of sudoers changed");
    };
    const auto saysOnTruly = [&](const Files& now, const std::string& step) {
        if (!AuthManager::isSudoElevationEnabled()) return;
        expect(sudoersHasActiveGrant(now.sudoers), step + ": said on without a grant sudo reads");
        expect(pamHasActiveModuleLine(now.pam) && pamHasActiveModuleLine(now.pamDashI),
               step + ": said on without a module line PAM reads");
    };

    saysOnTruly(before, "before");
    const auto guarded = [&](const Files& now, const std::string& step) {
        if (!pamHasActiveModuleLine(before.pam))
            expect(!standardUserPasses(now.pam, kAdminGroup),
                   step + ": a standard user passes sudo's PAM stack");
        if (!pamHasActiveModuleLine(before.pamDashI))
            expect(!standardUserPasses(now.pamDashI, kAdminGroup),
                   step + ": a standard user passes sudo-i's PAM stack");
    };

    manager.setSudoElevation(true);
    const Files on = readFiles();
    foreignKept(on, "on");
    saysOnTruly(on, "on");
    if (sudoersHasActiveGrant(on.sudoers)) guarded(on, "on");

    manager.setSudoElevation(true);
    expect(readFiles() == on, "on again changed a file");
    saysOnTruly(on, "on again");

    manager.setSudoElevation(false);
    const Files off = readFiles();
    foreignKept(off, "off");
    saysOnTruly(off, "off");
    if (!sudoersHasActiveGrant(before.sudoers) && sudoersHasActiveGrant(off.sudoers)) guarded(off, "off");

    manager.setSudoElevation(false);
    expect(readFiles() == off, "off again changed a file");
    return broken;
}

}  // namespace qm::test::sudoedit
