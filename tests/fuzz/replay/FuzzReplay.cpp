// The replay of fuzz targets built without libFuzzer: every file of the
// folders (or the files) it is given goes through the target's
// LLVMFuzzerTestOneInput once, in name order, so the normal build keeps each
// target's seeds and past findings passing as a test. A fault names the input
// that caused it before the program dies of it; an input still running after
// kInputTimeLimit is reported the same way.
//
// A folder that does not exist holds no inputs (a target has no findings
// until its first fault is fixed), but a run with no input at all fails: its
// seeds went missing.

#include "tests/fuzz/replay/FuzzReplay.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr unsigned kInputTimeLimit = 30;

// The input being run, for the signal handler, which may only copy bytes out.
char currentInput[4096] = "(before the first input)";

void writeText(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, left);
        if (written <= 0) return;
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The handlers there were before ours: the default, or a sanitizer's.
struct sigaction previousActions[NSIG];

void writeCurrentInput(const char* what) {
    writeText(what);
    writeText(currentInput);
    writeText("\n");
}

// Names the input, then hands the signal to the handler that was there before:
// a fault happens again as this returns, an abort is delivered again, and a
// time limit ends the run as an abort.
void reportSignal(int signal) {
    writeCurrentInput(signal == SIGALRM ? "fuzz replay: input still running after the time limit: "
                                        : "fuzz replay: fault while running input: ");
    const int next = signal == SIGALRM ? SIGABRT : signal;
    ::sigaction(next, &previousActions[next], nullptr);
    if (next == SIGABRT) ::raise(SIGABRT);
}

void reportSanitizerDeath() {
    writeCurrentInput("fuzz replay: sanitizer report while running input: ");
}

}  // namespace

// Present when a sanitizer's runtime is linked (-DQM_SANITIZE=...), whose
// reports end the run without a signal.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

// GCC links each sanitizer's runtime as a library of its own (the undefined
// behaviour one beside the address one), each with its own death callback,
// and the name above reaches only the first: every runtime loaded is told.
void setEverySanitizersDeathCallback() {
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(reportSanitizerDeath);
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) {
            const char* name = info->dlpi_name;
            if (name == nullptr || std::strstr(name, "san.so") == nullptr) return 0;
            void* runtime = ::dlopen(name, RTLD_NOW | RTLD_NOLOAD);
            if (runtime == nullptr) return 0;
            using SetDeathCallback = void (*)(void (*)());
            if (auto set =
                    reinterpret_cast<SetDeathCallback>(::dlsym(runtime, "__sanitizer_set_death_callback")))
                set(reportSanitizerDeath);
            ::dlclose(runtime);
            return 0;
        },
        nullptr);
}

void installFaultReports() {
    // A stack overflowed by a deep input still needs a stack to report on.
    static std::vector<char> alternateStack(std::max<std::size_t>(SIGSTKSZ, 256 * 1024));
    stack_t stack{};
    stack.ss_sp = alternateStack.data();
    stack.ss_size = alternateStack.size();
    ::sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_handler = reportSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGALRM})
        ::sigaction(signal, &action, &previousActions[signal]);
    setEverySanitizersDeathCallback();
}

// The inputs `given` stands for, none when it does not exist.
std::optional<std::vector<std::filesystem::path>> inputsOf(const std::filesystem::path& given) {
    std::error_code error;
    if (std::filesystem::is_regular_file(given, error)) return {{given}};
    if (!std::filesystem::is_directory(given, error)) return std::nullopt;
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(given)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

bool replay(const qm::fuzz::ReplayTarget& target, const std::filesystem::path& input) {
    std::ifstream file(input, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.good() && !file.eof()) {
        std::fprintf(stderr, "fuzz replay: cannot read %s\n", input.c_str());
        return false;
    }
    // A buffer of exactly the input's size, so that a sanitizer sees a read past its end.
    const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), data.get());

    std::snprintf(currentInput, sizeof currentInput, "%s", input.c_str());
    ::alarm(kInputTimeLimit);
    try {
        (void)target.testOneInput(data.get(), bytes.size());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz replay: input %s threw: %s\n", input.c_str(), error.what());
        return false;
    } catch (...) {
        std::fprintf(stderr, "fuzz replay: input %s threw something that is no exception class\n",
                     input.c_str());
        return false;
    }
    ::alarm(0);
    return true;
}

// The one of `known` named `name`, after a line naming those there are when none is.
template <class Known>
const Known* named(std::span<const Known> known, std::string_view name, const char* program) {
    for (const Known& each : known) {
        if (name == each.name) return &each;
    }
    std::fprintf(stderr, "%s: no target %.*s; the targets are:", program, static_cast<int>(name.size()),
                 name.data());
    for (const Known& each : known) std::fprintf(stderr, " %s", each.name);
    std::fprintf(stderr, "\n");
    return nullptr;
}

}  // namespace

namespace qm::fuzz {

int replayMain(int argc, char** argv, std::span<const ReplayTarget> targets) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <target> <folder or file>...\n", argv[0]);
        return 2;
    }
    const ReplayTarget* target = named(targets, argv[1], argv[0]);
    if (target == nullptr) return 2;
    installFaultReports();
    if (target->initialize != nullptr) (void)target->initialize(&argc, &argv);

    std::size_t replayed = 0;
    for (int i = 2; i < argc; ++i) {
        const auto inputs = inputsOf(argv[i]);
        if (!inputs) {
            std::fprintf(stderr, "fuzz replay: no %s, nothing to replay there\n", argv[i]);
            continue;
        }
        for (const auto& input : *inputs) {
            if (!replay(*target, input)) return 1;
        }
        std::fprintf(stderr, "fuzz replay: %zu inputs of %s passed\n", inputs->size(), argv[i]);
        replayed += inputs->size();
    }
    if (replayed == 0) {
        std::fprintf(stderr, "fuzz replay: no input at all: the seeds are missing\n");
        return 1;
    }
    return 0;
}

int seedsMain(int argc, char** argv, std::span<const SeedWriter> writers) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <target> <seed folder>\n", argv[0]);
        return 2;
    }
    const SeedWriter* writer = named(writers, argv[1], argv[0]);
    if (writer == nullptr) return 2;
    return writer->write(argc - 1, argv + 1);
}

}  // namespace qm::fuzz
