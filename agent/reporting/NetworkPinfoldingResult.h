/*
 * Turns the outcome of a network confinement check into its case name as text, at compile time
 * where wanted.
 */
#pragma once

#include <string_view>

namespace qm {

// What network confinement made of a connection.
enum class NetworkPinfoldingResult { noPolicy, allowed, denied };

constexpr std::string_view caseName(NetworkPinfoldingResult result) noexcept {
    switch (result) {
        case NetworkPinfoldingResult::noPolicy:
            return "noPolicy";
        case NetworkPinfoldingResult::allowed:
            return "allowed";
        case NetworkPinfoldingResult::denied:
            return "denied";
    }
    // Reached only by a value outside the three cases, such as one cast from an integer.
    return "noPolicy";
}

}  // namespace qm
