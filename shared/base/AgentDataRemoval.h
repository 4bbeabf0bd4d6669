#pragma once

#include <string>
#include <string_view>

namespace qm {

// The agent's data (its stores in "/Library/Application Support/Quillmark",
// its settings and its registration) outlives the agent's stop for an
// uninstall: an uninstall that fails after that stop must find the agent
// enforcing again from what it had stored, with the server it was set to,
// whether or not the server can be reached. Asked to remove its data, the
// agent leaves this request in its folder instead; the uninstaller, once the
// agent has ended and the removal goes ahead, removes the data with the rest
// of the product, and an agent that carries on withdraws the request.
//
// The uninstaller claims the request (moves it to a name of its own) as it
// starts, while the agent it waits for still runs: an agent started again
// meanwhile withdraws a request nobody has claimed, never the uninstaller's,
// and the uninstaller removes the data only when no agent runs.
class AgentDataRemoval {
  public:
    AgentDataRemoval() = delete;

    // The agent's folder as the system names it.
    static constexpr std::string_view folder = "/Library/Application Support/Quillmark";
    // The folder and the request's file in it, under the system root.
    static std::string folderPath();
    static std::string requestPath();

    // Leaves the request, root's alone; false when it cannot be written.
    static bool request();
    // Takes the request back; nothing when there is none.
    static void withdraw();
    // Whether a request is there: a regular file, a link at its name is none.
    static bool requested();

    // The uninstaller's: takes the request for itself; false when there was
    // none (or something else than a regular file stood at its name).
    static bool claim();
    // Gives up what claim() took: the data stays.
    static void releaseClaim();
    static std::string claimPath();
};

}  // namespace qm
