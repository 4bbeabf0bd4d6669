#include <gtest/gtest.h>

#include "shared/foundation/QMTextValidation.h"

namespace qm {
namespace {

TEST(TextValidation, EmailShapes) {
    const std::string longTld(64, 'a');
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"a@b.co", true},
        {"first.last+tag%x@mail-host.example.co.uk", true},
        {"A_Z-9@EXAMPLE.COM", true},
        {"a@b." + longTld, true},
        {"a@b.c", false},
        {"a@b." + longTld + "a", false},
        {"a@bco", false},
        {"a@@b.co", false},
        {"a@b@c.co", false},
        {" a@b.co", false},
        {"a@b.co ", false},
        {"a b@c.co", false},
        {"a@b\xC3\xA9.co", false},  // é in the domain
        {"a@b.c\xC3\xB3", false},
        {"", false},
        {"@b.co", false},
        {"a@b.co\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QMTextValidation::validateEmail(c.text), c.valid) << "'" << c.text << "'";
}

}  // namespace
}  // namespace qm
