/*
 * Decides from the command line whether the agent starts or only prints something and exits. An
 * empty result from handle means start the service; a number is the exit code to leave with. Help
 * and version text goes to the output stream, while a refused argument is reported on the error
 * stream, followed by the same usage text.
 */
#include "agent/wiring/AgentCommandLine.h"

#include <string_view>

#include "shared/foundation/QMBundleVersion.h"

namespace qm {

// The raw string is printed exactly as laid out here, indentation included. It ends in a newline,
// so handle adds none after it, unlike after versionLine.
std::string AgentCommandLine::usage() {
    return R"(usage: quillmark-agent [--help | --version]

The Quillmark agent: it holds every launch of a program until it is judged
against the management server's policies, confines permitted programs,
controls storage devices and network flows, and reports to the server.
It is a service: its launch job starts it as root, with no arguments, and
it runs until it is stopped (SIGTERM or SIGINT stop it in order).

Settings come from the environment:
  QUILLMARK_ROOT                 the folder every fixed system path is
                                 resolved under (default /)
  QUILLMARK_API_HOST, QUILLMARK_DEV_API_HOST
                                 the API server and its development
                                 counterpart (host or host:port)
  QUILLMARK_APPS_HOST, QUILLMARK_DEV_APPS_HOST
                                 the applications server and its
                                 development counterpart
  QUILLMARK_UPDATE_HOST, QUILLMARK_UPLOAD_HOST
                                 the update download and file upload servers
  QUILLMARK_SERVICE_DOMAIN       the domain the product's servers end in
  QUILLMARK_AUTHORIZATION_HOST_WORD
                                 the command word the authorization hosts
                                 expect first
  QUILLMARK_CA_FILE              certificate authorities trusted besides
                                 the system's
  QUILLMARK_CONSOLE_USER         the console user
  QUILLMARK_ES_FEED              "on" takes AUTH exec requests over
                                 /var/run/quillmark-es-feed/feed
  QUILLMARK_NE_FEED              "on" takes network flows to judge over
                                 /var/run/quillmark-ne-feed/feed
  TMPDIR                         where an update download gets its folder
A program started with privileges it did not start with ignores them all.

Its log: /Library/Logs/Quillmark/Quillmark-Agent.log under QUILLMARK_ROOT.

  --help     print this and exit
  --version  print the agent's version and exit
)";
}

// Without a version the whole line is replaced by an explanation, and --version still exits with
// 0. A missing build alone gives, for example, "quillmark-agent 4.2 (build unknown)".
std::string AgentCommandLine::versionLine() {
    const auto version = getCurrentVersion();
    if (!version) return "quillmark-agent: no version (not run from its bundle's Contents/MacOS)";
    return "quillmark-agent " + *version + " (build " + getCurrentBuild().value_or("unknown") + ")";
}

std::optional<int> AgentCommandLine::handle(int argc, const char* const* argv, std::ostream& output,
                                            std::ostream& error) {
    // Also covers an argc of 0, so argv[1] is read only when it exists.
    if (argc <= 1) return std::nullopt;
    const std::string_view argument = argv[1];
    // The count must be exactly 2, so "--help extra" is refused like an unknown argument.
    if (argc == 2 && (argument == "--help" || argument == "-h")) {
        output << usage();
        return 0;
    }
    if (argc == 2 && argument == "--version") {
        output << versionLine() << "\n";
        return 0;
    }
    // Only the first argument is named: "--version extra" reports "--version" and returns 2, which
    // sets misuse apart from the 0 of an answered request.
    error << "quillmark-agent: takes no arguments: " << argument << "\n" << usage();
    return 2;
}

}  // namespace qm
