// A target that fails in the way its input names, for the replay program's
// own test (ReplayChecks.cmake): every way a real target can fail must fail
// the replay and name the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input == "abort") std::abort();
    if (input == "trap") __builtin_trap();
    if (input == "null") {
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    if (input == "throw") throw std::runtime_error("thrown on request");
    return 0;
}
