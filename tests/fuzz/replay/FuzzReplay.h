#pragma once

// The replay programs of the normal build: every fuzz target, and every seed
// writer, linked into one program each, which the first argument points at.
// Each target keeps the entry points libFuzzer calls; the program that holds
// them knows them by the target's name.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::fuzz {

struct ReplayTarget {
    const char* name;
    int (*testOneInput)(const std::uint8_t* data, std::size_t size);
    // None when the target sets nothing up before its inputs.
    int (*initialize)(int* argc, char*** argv);
};

// `<program> <target> <folder or file>...`: every file of the folders (or the
// files) goes through the target once, in name order.
int replayMain(int argc, char** argv, std::span<const ReplayTarget> targets);

struct SeedWriter {
    const char* name;
    // Given its name and the seed folder, as a program of its own would be.
    int (*write)(int argc, char** argv);
};

// `<program> <target> <seed folder>`: the target's seeds written into the folder.
int seedsMain(int argc, char** argv, std::span<const SeedWriter> writers);

}  // namespace qm::fuzz
