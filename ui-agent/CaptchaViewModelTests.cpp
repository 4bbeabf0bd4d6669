/*
 * Checks the captcha state without a dialog: which codes come up, which answers count as right,
 * what the third wrong answer and the reset do, and how drawings reach the model. A fixture builds
 * the model over a scripted generator and a seeded random source and counts the published changes
 * by kind. The tests run on the main thread, so a finished drawing reaches the model only while
 * they run the main loop or drain its queue; until then they can look at the state in between.
 */
#include "ui-agent/CaptchaViewModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "platform/dispatch/RunLoop.h"
#include "ui-agent/testing/ScriptedCaptchaImageGenerator.h"
#include "ui-agent/testing/SeededCaptchaRandomSource.h"

namespace qm::uiagent {
namespace captcha_view_model_tests {

using windowtest::SeededCaptchaRandomSource;

using windowtest::ScriptedCaptchaImageGenerator;

// generator is declared before model because the model's initialiser reads it. That initialiser
// says this->generator, since the parameter of the same name has been moved from by then.
struct ViewModelFixture {
    explicit ViewModelFixture(std::shared_ptr<ScriptedCaptchaImageGenerator> generator =
                                  std::make_shared<ScriptedCaptchaImageGenerator>(),
                              std::uint64_t seed = 3)
        : generator(std::move(generator)),
          model(QSizeF(500, 200), std::make_shared<SeededCaptchaRandomSource>(seed), this->generator) {
        model.addObserver([this](CaptchaViewModel::Published which) { ++changes[which]; });
    }
    // Waits until the drawing of the current code has been published.
    bool waitForImage() {
        // The count is taken before the loop runs, so call this after the code is generated and
        // with its drawing not yet published. generateCaptcha() itself does not touch this value,
        // and a failed drawing toggles it too.
        int before = changes[CaptchaViewModel::Published::captchaImageChanged];
        return runMainLoopUntil(
            [&] { return changes[CaptchaViewModel::Published::captchaImageChanged] > before; });
    }

    std::shared_ptr<ScriptedCaptchaImageGenerator> generator;
    CaptchaViewModel model;
    std::map<CaptchaViewModel::Published, int> changes;
};

TEST(CaptchaViewModel, StartsWithABlankImageOfTheFrameAndDisabledButtons) {
    ViewModelFixture f;
    EXPECT_EQ(f.model.captchaImage().size(), QSize(500, 200));
    EXPECT_TRUE(f.model.isButtonsDisabled());
    EXPECT_EQ(f.model.captchaText(), "");
    EXPECT_EQ(CaptchaViewModel::alphabet.size(), 45u);
}

TEST(CaptchaViewModel, EveryCodeHasFiveCharactersFromTheAlphabetAndAllOfThemComeUp) {
    ViewModelFixture f;
    std::set<char> seen;
    // 400 codes of five make 2000 draws, about 44 for each of the 45 characters, so a missing one
    // is hardly chance.
    for (int i = 0; i < 400; ++i) {
        f.model.generateCaptcha();
        const auto& code = f.model.captchaText();
        ASSERT_EQ(code.size(), 5u);
        for (char c : code) {
            ASSERT_NE(CaptchaViewModel::alphabet.find(c), std::string_view::npos) << code;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), 45u);
    for (char excluded : std::string("cgjklopquvwxyzO01")) EXPECT_EQ(seen.count(excluded), 0u) << excluded;
    // Lets the 400 drawings end before the fixture goes. The main queue was not served during the
    // loop, so of all their results only the one for the last code is still current.
    EXPECT_TRUE(f.generator->waitForFinished(400));
    drainMainQueue();
}

TEST(CaptchaViewModel, OnlyTheExactCodeIsRight) {
    struct Case {
        const char* name;
        std::string (*answer)(const std::string& code);
        bool right;
    };
    const Case cases[] = {
        {"the code itself", [](const std::string& code) { return code; }, true},
        {"one letter in the other case",
         [](const std::string& code) {
             std::string answer = code;
             // Flips the first letter and stops: Ab3De becomes ab3De. A code of digits alone would
             // come back unchanged, so the case needs a letter in the code.
             for (char& c : answer)
                 if (std::isalpha(static_cast<unsigned char>(c))) {
                     c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c))
                                                                     : static_cast<char>(std::tolower(c));
                     break;
                 }
             return answer;
         },
         false},
        {"a trailing space", [](const std::string& code) { return code + " "; }, false},
        {"a leading space", [](const std::string& code) { return " " + code; }, false},
        {"one character short", [](const std::string& code) { return code.substr(1); }, false},
        {"nothing typed", [](const std::string&) { return std::string(); }, false},
    };
    for (const auto& c : cases) {
        ViewModelFixture f;
        f.model.generateCaptcha();
        ASSERT_TRUE(f.waitForImage()) << c.name;
        // A copy, because captchaText() returns a reference and a wrong answer replaces the string
        // behind it.
        const std::string code = f.model.captchaText();
        f.model.setUserInput(c.answer(code));
        f.model.verifyCaptcha();
        EXPECT_EQ(f.model.captchaVerifiedStatus(), c.right) << c.name;
        EXPECT_EQ(f.model.verifyCount(), c.right ? 0 : 1) << c.name;
        EXPECT_EQ(f.model.captchaText() == code, c.right) << c.name << ": a wrong answer draws a new code";
        if (!c.right) {
            EXPECT_EQ(f.model.userInput(), "") << c.name;
        }
        EXPECT_FALSE(f.model.captchaFailedStatus()) << c.name;
        // The wrong answer has started another drawing; wait for it before the fixture is
        // destroyed.
        if (!c.right) {
            EXPECT_TRUE(f.waitForImage()) << c.name;
        }
    }
}

TEST(CaptchaViewModel, TheThirdWrongAnswerDrawsANewCodeAndThenFails) {
    ViewModelFixture f;
    f.model.generateCaptcha();
    ASSERT_TRUE(f.waitForImage());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string before = f.model.captchaText();
        // Cannot match by luck: w, o and g are not in the alphabet.
        f.model.setUserInput("wrong");
        f.model.verifyCaptcha();
        EXPECT_NE(f.model.captchaText(), before) << attempt;
        EXPECT_EQ(f.model.verifyCount(), attempt);
        EXPECT_EQ(f.model.captchaFailedStatus(), attempt == 3) << attempt;
        ASSERT_TRUE(f.waitForImage()) << attempt;
    }
    // Regenerate keeps the count; only the reset brings it back.
    f.model.generateCaptcha();
    EXPECT_EQ(f.model.verifyCount(), 3);
    ASSERT_TRUE(f.waitForImage());
    const std::string code = f.model.captchaText();
    const QImage image = f.model.captchaImage();
    f.model.setUserInput("typed");
    f.model.setButtonsDisabled(true);
    f.model.setCaptchaGenerationFailedStatus(true);
    f.model.resetCaptcha();
    EXPECT_EQ(f.model.verifyCount(), 0);
    EXPECT_FALSE(f.model.captchaFailedStatus());
    EXPECT_FALSE(f.model.captchaVerifiedStatus());
    EXPECT_FALSE(f.model.captchaGenerationFailedStatus());
    EXPECT_FALSE(f.model.isButtonsDisabled());
    EXPECT_EQ(f.model.userInput(), "");
    EXPECT_EQ(f.model.captchaText(), code) << "the code stays";
    EXPECT_EQ(f.model.captchaImage(), image) << "the image stays";
}

TEST(CaptchaViewModel, PublishesTheDrawnImageOnTheMainThreadAfterABlankOne) {
    ViewModelFixture f;
    std::vector<bool> onMain;
    f.model.addObserver([&](CaptchaViewModel::Published) { onMain.push_back(isMainThread()); });
    f.model.generateCaptcha();
    // The drawing may have ended by now, but its result waits in the main queue, which nothing has
    // run yet.
    EXPECT_EQ(f.model.captchaImage().pixel(0, 0), 0u) << "blank until drawn";
    ASSERT_TRUE(f.waitForImage());
    EXPECT_EQ(f.model.captchaImage().pixel(0, 0),
              ScriptedCaptchaImageGenerator::colourOf(f.model.captchaText()));
    EXPECT_TRUE(f.model.captchaImageChanged());
    EXPECT_FALSE(f.model.captchaGenerationFailedStatus());
    EXPECT_EQ(std::count(onMain.begin(), onMain.end(), false), 0);
}

TEST(CaptchaViewModel, AFailedDrawingTogglesTheChangeAndSetsTheFailureFlag) {
    ViewModelFixture f(std::make_shared<ScriptedCaptchaImageGenerator>(/*fails=*/true));
    f.model.generateCaptcha();
    ASSERT_TRUE(f.waitForImage());
    // Set after the toggle but in the same block on the main queue, so it is up when
    // waitForImage() returns.
    EXPECT_TRUE(f.model.captchaGenerationFailedStatus());
    EXPECT_EQ(f.model.captchaImage().pixel(0, 0), 0u) << "the blank image stays";
}

TEST(CaptchaViewModel, AStaleDrawingFinishingLastNeverReplacesTheCurrentImage) {
    auto generator = std::make_shared<ScriptedCaptchaImageGenerator>(/*fails=*/false, /*holds=*/true);
    ViewModelFixture f(generator);
    f.model.generateCaptcha();
    const std::string stale = f.model.captchaText();
    f.model.generateCaptcha();
    const std::string current = f.model.captchaText();
    ASSERT_NE(stale, current);

    // Released in reverse order: the second drawing is published first, then the first one ends
    // with generation 1 against the model's 2.
    generator->release(current);
    ASSERT_TRUE(f.waitForImage());
    EXPECT_EQ(f.model.captchaImage().pixel(0, 0), ScriptedCaptchaImageGenerator::colourOf(current));
    const int toggles = f.changes[CaptchaViewModel::Published::captchaImageChanged];

    generator->release(stale);
    ASSERT_TRUE(generator->waitForFinished(2));
    runMainLoopUntil([] { return drainMainQueue() == 0; });
    EXPECT_EQ(f.model.captchaImage().pixel(0, 0), ScriptedCaptchaImageGenerator::colourOf(current));
    EXPECT_EQ(f.changes[CaptchaViewModel::Published::captchaImageChanged], toggles);
}

// The generator lives outside the inner scope, so the held drawing can be released after the model
// is destroyed. Nothing is compared at the end: the block must find self_ expired and leave the
// model's memory alone.
TEST(CaptchaViewModel, ADrawingThatOutlivesItsModelPublishesNothing) {
    auto generator = std::make_shared<ScriptedCaptchaImageGenerator>(false, true);
    std::string code;
    {
        ViewModelFixture f(generator);
        f.model.generateCaptcha();
        code = f.model.captchaText();
    }
    generator->release(code);
    ASSERT_TRUE(generator->waitForFinished(1));
    runMainLoopUntil([] { return drainMainQueue() == 0; });
}

}  // namespace captcha_view_model_tests
}  // namespace qm::uiagent
