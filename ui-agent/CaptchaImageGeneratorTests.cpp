/*
 * Checks the random reductions against scripted and seeded draws, and whole captcha drawings made
 * from seeded sources. The reduction tests feed raw 64-bit values and compare exact results and
 * draw counts, or check ranges over many draws. The drawing tests go through draw(), where the
 * seed, code and size together fix the picture, and they judge it by placements, size, colours and
 * alpha instead of a stored reference image. Only they use the fixture, which asks for the Qt
 * application before each test because drawing text needs it.
 */
#include "ui-agent/CaptchaImageGenerator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>

#include "platform/ui/testing/QtTestApplication.h"
#include "ui-agent/CaptchaRandomSource.h"
#include "ui-agent/testing/SeededCaptchaRandomSource.h"

namespace qm::uiagent {
namespace {

using windowtest::SeededCaptchaRandomSource;

TEST(CaptchaRandomReduction, RedrawsADrawWhoseLowHalfFallsBelowTheBiasedRemainder) {
    // For a range of 3, 2^64 mod 3 = 1: a draw of 0 has the low half 0 and
    // would favour the result 0, so it is drawn again.
    SeededCaptchaRandomSource source;
    source.script(0);
    source.script(std::uint64_t{1} << 63);  // 3 x 2^63 = 2^64 + 2^63: result 1
    EXPECT_EQ(captchaRandomBelow(source, 3), 1u);
    // Two draws prove that the 0 was rejected and 2^63 accepted at once: its low half, 2^63, is
    // far above the bound of 3.
    EXPECT_EQ(source.draws64(), 2u);
}

TEST(CaptchaRandomReduction, KeepsAnUnbiasedDrawAndReachesBothEndsOfAClosedRange) {
    struct Case {
        const char* name;
        std::uint64_t draw;
        double expectedDouble;
        float expectedFloat;
    };
    // The double reduction uses the bound 2^53 + 1. The top draw, 2^64 - 1, has the high half
    // 2^53, so k / 2^53 is 1 and the result is the upper end. The draw 2^10 has the high half 0
    // and the low half 2^63 + 2^10, so k is 0 and the draw is kept; a draw of 0 would be repeated
    // instead.
    const Case cases[] = {
        // The low half of draw x bound is at least the remainder: kept.
        {"top draw gives the upper end", std::numeric_limits<std::uint64_t>::max(), 0.5, 0.8333334f},
        {"a draw just above zero gives the lower end", std::uint64_t{1} << 10, -0.5, 0.5f},
    };
    for (const auto& c : cases) {
        SeededCaptchaRandomSource doubles;
        doubles.script(c.draw);
        // Exact comparison works here because the span is 1 and the division is by a power of two,
        // so nothing is rounded.
        EXPECT_EQ(captchaRandomDouble(doubles, -0.5, 0.5), c.expectedDouble) << c.name;
        EXPECT_EQ(doubles.draws64(), 1u) << c.name;
        SeededCaptchaRandomSource floats;
        floats.script(c.draw);
        EXPECT_EQ(captchaRandomFloat(floats, 0.5f, 0.8333334f), c.expectedFloat) << c.name;
    }
}

TEST(CaptchaRandomReduction, StaysInsideItsRangesOverManyDraws) {
    // One source feeds all three reductions in turn, so their draws interleave as they would in a
    // drawing, and the fixed seed makes a failure repeatable.
    SeededCaptchaRandomSource source(7);
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        auto whole = captchaRandomInRange(source, 0, 20);
        ASSERT_GE(whole, 0);
        ASSERT_LE(whole, 20);
        seen.insert(whole);
        auto below = captchaRandom32Below(source, 6);
        ASSERT_LT(below, 6u);
        auto real = captchaRandomDouble(source, 35, 55);
        ASSERT_GE(real, 35);
        ASSERT_LE(real, 55);
    }
    // 2000 draws over 21 values give each about 95 hits, so a missing value points to the
    // reduction and not to chance.
    EXPECT_EQ(seen.size(), 21u) << "every whole number of 0 ... 20 comes up";
    // Bounds that leave a single possible result return 0 without a redraw loop; a bound of 0 must
    // also never reach the modulo.
    EXPECT_EQ(captchaRandomBelow(source, 0), 0u);
    EXPECT_EQ(captchaRandom32Below(source, 1), 0u);
}

TEST(CaptchaImageGeometry, CharactersStartCentredInHalfWidthSlotsPastTheOffsetAndStayInTheFrame) {
    struct Case {
        std::size_t index;
        double characterWidth;
        double expectedX;
    };
    // 500 x 200 and five characters: slots of 50, start 155 + (50 - w) / 2 + 50 i.
    const Case cases[] = {
        {0, 50, 155}, {0, 40, 160}, {1, 40, 210},
        {4, 40, 360}, {4, 0, 380},  {0, 400, 0},  // far wider than its slot: clamped to the left edge
    };
    // The very wide character would start at 155 + (50 - 400) / 2 = -20, which the clamp turns
    // into 0.
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(CaptchaImageGenerator::characterX(500, 5, c.index, c.characterWidth), c.expectedX)
            << "index " << c.index << " width " << c.characterWidth;
    // With one character in a frame of 100 the slot is 50, so the start would be 155 + (50 - 10) /
    // 2 = 175, beyond the frame.
    EXPECT_DOUBLE_EQ(CaptchaImageGenerator::characterX(100, 1, 0, 10), 100) << "clamped to the right edge";
}

class CaptchaImageGeneratorTest : public ::testing::Test {
  protected:
    void SetUp() override { qm::test::testApplication(); }

    // Each call builds its own source, so no draws carry over from an earlier picture and equal
    // arguments start from the same state.
    static std::optional<QImage> draw(std::uint64_t seed, const std::string& code,
                                      std::vector<CaptchaCharacterPlacement>* placements = nullptr,
                                      QSizeF size = QSizeF(500, 200)) {
        CaptchaImageGenerator generator(size, std::make_shared<SeededCaptchaRandomSource>(seed));
        return generator.generateCaptchaImage(code, placements);
    }
};

TEST_F(CaptchaImageGeneratorTest, DrawsEveryCharacterWithinTheRangesOfItsPlacement) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        std::vector<CaptchaCharacterPlacement> placements;
        auto image = draw(seed, "aB3xZ", &placements);
        ASSERT_TRUE(image);
        // A skipped character has no entry, so five entries mean that none was skipped.
        ASSERT_EQ(placements.size(), 5u);
        for (const auto& p : placements) {
            EXPECT_GE(p.fontSize, 35);
            EXPECT_LE(p.fontSize, 55);
            EXPECT_GE(p.y, 10);
            EXPECT_LE(p.y, 155);
            EXPECT_GE(p.angle, -0.5);
            EXPECT_LE(p.angle, 0.5);
            // The position is recomputed from the reported width, which ties the placement to the
            // formula tested above.
            EXPECT_DOUBLE_EQ(p.x, CaptchaImageGenerator::characterX(500, 5, p.index, p.width));
            // A character is never enlarged past its font size, so it fits
            // its slot's neighbourhood and the frame's height.
            EXPECT_LE(p.height, std::ceil(p.fontSize));
        }
    }
}

TEST_F(CaptchaImageGeneratorTest, ImageIsTheFrameSizeNotUniformRepeatableAndDiffersByCode) {
    auto first = draw(11, "Hm3aZ");
    auto again = draw(11, "Hm3aZ");
    // Same seed, different code: any difference from the first image has to come from the
    // characters.
    auto other = draw(11, "Qe7bT");
    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(first->size(), QSize(500, 200));
    std::set<QRgb> colours;
    // Every seventh pixel each way samples 72 x 29 = 2088 points, enough to find many colours
    // without reading the whole image.
    for (int y = 0; y < first->height(); y += 7)
        for (int x = 0; x < first->width(); x += 7) colours.insert(first->pixel(x, y));
    EXPECT_GT(colours.size(), 50u);
    EXPECT_EQ(*first, *again) << "one seed, one image";
    EXPECT_NE(*first, *other) << "the code shows in the image";
}

TEST_F(CaptchaImageGeneratorTest, TheCodeLeavesSeeThroughCharactersInAnOpaqueBackground) {
    auto image = draw(5, "MMMMM");
    ASSERT_TRUE(image);
    // Partly transparent pixels, such as smoothed edges, count in neither total, so the two limits
    // are checked independently.
    int clear = 0;
    int opaque = 0;
    for (int y = 0; y < image->height(); ++y)
        for (int x = 0; x < image->width(); ++x) {
            int alpha = qAlpha(image->pixel(x, y));
            if (alpha == 0) ++clear;
            if (alpha == 255) ++opaque;
        }
    EXPECT_GT(clear, 5 * 200) << "five bold characters of at least 35 points";
    EXPECT_GT(opaque, 500 * 200 * 8 / 10);
}

TEST_F(CaptchaImageGeneratorTest, AStepWithoutAnImageGivesNoImage) {
    // An empty optional is expected, both for an empty frame and for one that lacks only its
    // height.
    EXPECT_FALSE(draw(1, "abcde", nullptr, QSizeF(0, 0)));
    EXPECT_FALSE(draw(1, "abcde", nullptr, QSizeF(500, 0)));
}

}  // namespace
}  // namespace qm::uiagent
