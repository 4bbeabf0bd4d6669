#include "app/UUID.h"

#include <random>

namespace qm::app {

UUID UUID::random() {
    // Identity, not secrecy: a per-thread generator seeded once from the system.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    UUID id;
    id.words_[0] = generator();
    id.words_[1] = generator();
    // Version 4, variant 10.
    id.words_[0] = (id.words_[0] & ~uint64_t{0xF000}) | uint64_t{0x4000};
    id.words_[1] = (id.words_[1] & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);
    return id;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
        const uint64_t word = words_[static_cast<std::size_t>(i / 16)];
        const int shift = 60 - 4 * (i % 16);
        text += digits[(word >> shift) & 0xF];
    }
    return text;
}

bool UUID::isNil() const {
    return words_[0] == 0 && words_[1] == 0;
}

std::size_t UUID::hashValue() const {
    // Random bits already: mixing the two words is enough.
    return static_cast<std::size_t>(words_[0] ^ (words_[1] * 0x9E3779B97F4A7C15ull));
}

}  // namespace qm::app
