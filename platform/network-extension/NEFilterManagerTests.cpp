/*
 * Exercises the filter manager's load, save and remove calls against a configuration service that
 * runs beside the test on a temporary system root. The calls answer through a completion, which
 * awaitCall turns into a return value. The stored record is what managers and service share: one
 * manager writes it, another reads it back. Two tests add a facility that follows the record on a
 * manual clock, so after a save or removal they advance the clock before expecting the filter to
 * react.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/network-extension/NEFacility.h"
#include "platform/network-extension/NEFilterManager.h"
#include "platform/network-extension/testing/AllowingFilterProvider.h"
#include "platform/network-extension/testing/ScopedConfigurationService.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

// Makes one asynchronous call and returns what its completion was given: nullopt for success, the
// error otherwise. The completion refers to the local promise, so this must not return before the
// completion has run; get() waits for that.
std::optional<NSError> awaitCall(NEFilterManager& manager, NEFilterManager::Operation operation) {
    std::promise<std::optional<NSError>> done;
    auto completion = [&done](const std::optional<NSError>& error) { done.set_value(error); };
    switch (operation) {
        case NEFilterManager::Operation::load:
            manager.loadFromPreferences(completion);
            break;
        case NEFilterManager::Operation::save:
            manager.saveToPreferences(completion);
            break;
        case NEFilterManager::Operation::remove:
            manager.removeFromPreferences(completion);
            break;
    }
    // The future may be taken after the call because the promise keeps a value that was set
    // earlier, as when the completion runs inside the call.
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
}

// The system's configuration service beside the test, which runs as root.
class FilterManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the configuration service writes the record only for root: needs root";
    }
    // Declared before the service, so it is set up first and destroyed last, and the service lives
    // wholly inside the temporary root.
    test::TemporarySystemRoot root;
    test::ScopedConfigurationService service;
};

TEST_F(FilterManagerTest, SavedValuesAreWhatAnotherManagerLoadsAndRemovalDeletesThem) {
    NEFilterManager writer;
    EXPECT_EQ(awaitCall(writer, NEFilterManager::Operation::load), std::nullopt);
    EXPECT_FALSE(writer.providerConfiguration()) << "nothing saved yet";
    EXPECT_FALSE(writer.isEnabled());

    writer.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    writer.setLocalizedDescription("Filter");
    writer.setEnabled(true);
    EXPECT_EQ(awaitCall(writer, NEFilterManager::Operation::save), std::nullopt);

    // None of the setters were called on this second manager, so the values it shows must have
    // come through the stored record.
    NEFilterManager reader;
    EXPECT_EQ(awaitCall(reader, NEFilterManager::Operation::load), std::nullopt);
    EXPECT_EQ(reader.providerConfiguration(), (NEFilterProviderConfiguration{true, false}));
    EXPECT_EQ(reader.localizedDescription(), "Filter");
    EXPECT_TRUE(reader.isEnabled());

    EXPECT_EQ(awaitCall(reader, NEFilterManager::Operation::remove), std::nullopt);
    EXPECT_FALSE(NEFilterManager::storedRecord());
    EXPECT_EQ(awaitCall(reader, NEFilterManager::Operation::remove), std::nullopt)
        << "removing nothing is fine";
}

TEST_F(FilterManagerTest, SavingWithoutAProviderConfigurationFailsAndWritesNothing) {
    NEFilterManager manager;
    // The description is unset too, but that is not what fails the save: the facility tests below
    // save without one.
    manager.setEnabled(true);
    EXPECT_TRUE(awaitCall(manager, NEFilterManager::Operation::save));
    EXPECT_FALSE(NEFilterManager::storedRecord());
}

TEST_F(FilterManagerTest, TheDriverFailsEachCallWithItsText) {
    for (const auto operation : {NEFilterManager::Operation::load, NEFilterManager::Operation::save,
                                 NEFilterManager::Operation::remove}) {
        // With a provider configuration a save would otherwise succeed, so the error must come
        // from the chosen failure. A new manager per round keeps one round's settings out of the
        // next.
        NEFilterManager manager;
        manager.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
        manager.failCalls(operation, "chosen failure");
        const auto error = awaitCall(manager, operation);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription, "chosen failure");
    }
    EXPECT_FALSE(NEFilterManager::storedRecord()) << "a failed save writes nothing";
}

TEST_F(FilterManagerTest, TheProvidingProcessStartsItsFilterWhenEnabledAndStopsItWhenRemoved) {
    auto clock = std::make_shared<ManualClock>();
    ne::Facility facility(clock);
    facility.registerFilterDataProvider([] { return std::make_shared<ne::test::AllowingFilterProvider>(); });
    facility.followFilterConfiguration(std::chrono::seconds(1));

    // Several looks fall due with no record stored; the zero wait then asks for a start without
    // blocking.
    clock->advance(std::chrono::seconds(5));
    EXPECT_FALSE(facility.waitForStartCompletion(std::chrono::milliseconds(0))) << "nothing is enabled";

    NEFilterManager manager;
    manager.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    manager.setEnabled(true);
    ASSERT_EQ(awaitCall(manager, NEFilterManager::Operation::save), std::nullopt);
    // The save has to come before this step, because the look that falls due here reads the record
    // as it stands.
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(facility.waitForStartCompletion());

    ASSERT_EQ(awaitCall(manager, NEFilterManager::Operation::remove), std::nullopt);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(facility.waitForStopCompletion());
    EXPECT_EQ(facility.startCompletions().size(), 1u);
}

// The system starts the provider of a configuration that is enabled when the
// providing process starts, as at every start of the machine after the one
// that enabled it. The stand-in took the state it found as it was and started
// nothing: after a restart the filter never ran.
TEST_F(FilterManagerTest, AConfigurationEnabledBeforeTheProvidingProcessStartedStartsItsFilter) {
    // The record is stored before the facility exists, so the follower finds the filter already
    // enabled and never sees it change from off to on.
    NEFilterManager manager;
    manager.setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    manager.setEnabled(true);
    ASSERT_EQ(awaitCall(manager, NEFilterManager::Operation::save), std::nullopt);

    auto clock = std::make_shared<ManualClock>();
    ne::Facility facility(clock);
    facility.registerFilterDataProvider([] { return std::make_shared<ne::test::AllowingFilterProvider>(); });
    facility.followFilterConfiguration(std::chrono::seconds(1));
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(facility.waitForStartCompletion());

    ASSERT_EQ(awaitCall(manager, NEFilterManager::Operation::remove), std::nullopt);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(facility.waitForStopCompletion());
    EXPECT_EQ(facility.startCompletions().size(), 1u);
}

}  // namespace
}  // namespace qm
