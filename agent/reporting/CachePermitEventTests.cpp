/*
 * Pins down the identity texts of permits and how a permit cache treats them. The recipes are
 * checked against literal texts, so a change of part order or numbering shows up here. The cache
 * tests then probe with bare texts, and overwrite the buffers that viewing permits were made from
 * to prove that stored permits do not depend on them. The rest covers cost, equality, hashing and
 * the JSON form.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/reporting/CachePermitEvent.h"
#include "agent/reporting/EventsCacheManager.h"
#include "shared/foundation/QMJSONDecoding.h"

namespace qm {
namespace {

// The numbers in the expected texts are the enums' raw values: 14 and 1 for the two writes, -1 for
// unknown, and the final 2 of "CD042" for outbound after the hash text "CD04".
TEST(CachePermitEventTest, RecipesConcatenateTheirPartsWithoutSeparators) {
    struct Case {
        std::string name;
        CachePermitEvent event;
        std::string uniqueStr;
    };
    const std::vector<Case> cases = {
        {"application control", CachePermitEvent::applicationControl("/bin/ls", "alice", "CD01"),
         "/bin/lsaliceCD01"},
        {"storage control",
         CachePermitEvent::storageControl(QMEventActionType::write, "alice", "/bin/cp", "/tmp/a"),
         "14alice/bin/cp/tmp/a"},
        {"file pinfolding unknown",
         CachePermitEvent::filePinfolding(QMPinfoldingFilePermission::unknown, "alice", "/bin/cp", "CD01",
                                          "/tmp/a"),
         "-1alice/bin/cpCD01/tmp/a"},
        {"file pinfolding write",
         CachePermitEvent::filePinfolding(QMPinfoldingFilePermission::write, "alice", "/bin/cp", "CD01",
                                          "/tmp/a"),
         "1alice/bin/cpCD01/tmp/a"},
        {"execution pinfolding",
         CachePermitEvent::executionPinfolding("alice", "/bin/ls", "CD02", "/bin/zsh", "CD03"),
         "alice/bin/lsCD02/bin/zshCD03"},
        {"network pinfolding",
         CachePermitEvent::networkPinfolding("alice", "example.org:443", "/usr/bin/curl", "CD04",
                                             NETrafficDirection::outbound),
         "aliceexample.org:443/usr/bin/curlCD042"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event.uniqueStr(), c.uniqueStr);
        // These texts are plain ASCII, so their byte size equals the character count that the cost
        // is based on.
        EXPECT_EQ(c.event.valueInMemorySize(), static_cast<int64_t>(c.uniqueStr.size()) + 8);
    }
}

TEST(CachePermitEventTest, AnIdentityTextStandsForItsPermitInACache) {
    // Starts with 38 characters so that the 16 written over them also prove the buffer is cut to
    // length, with no old tail left behind.
    std::string buffer = "left over from an earlier, longer text";
    EXPECT_EQ(CachePermitEvent::applicationControlText(buffer, "/bin/ls", "alice", "CD01"),
              CachePermitEvent::applicationControl("/bin/ls", "alice", "CD01").uniqueStr());
    EXPECT_EQ(buffer, "/bin/lsaliceCD01");

    PermitEventsCache cache("com.quillmark.test.permit-texts", 0);
    cache.insert("/bin/ls", CachePermitEvent::applicationControl("/bin/ls", "alice", "CD01"));
    // The transparent hash of a bare text must equal the permit's own, or a probe by text would
    // miss the stored permit.
    EXPECT_EQ(std::hash<CachePermitEvent>{}(std::string_view(buffer)), CachePermitEvent(buffer).hashValue());
    EXPECT_TRUE(cache.contains("/bin/ls", std::string_view(buffer)));
    // This writes bob's text over `buffer`, so the probe for alice's has to come first.
    EXPECT_FALSE(cache.contains("/bin/ls",
                                CachePermitEvent::applicationControlText(buffer, "/bin/ls", "bob", "CD01")));
    // The text alone is not enough: a permit is found only under the key it was inserted with.
    EXPECT_FALSE(cache.contains("/bin/cp", std::string_view("/bin/lsaliceCD01")));
}

// A permit may view a text the caller keeps, as a new decision's permit views
// its thread's buffer: a copy owns its text, and a cache that stores a viewing
// permit keeps its own copy of the text, so a buffer written over afterwards
// changes no stored permit, alone under its key or among others.
TEST(CachePermitEventTest, APermitViewingABufferIsStoredWithATextOfItsOwn) {
    std::string buffer = "/bin/lsaliceCD01";
    const CachePermitEvent viewing = CachePermitEvent::viewing(buffer);
    const CachePermitEvent copy = viewing;
    // Not const, unlike `viewing`: a std::move of a const permit would pick the copy constructor,
    // and the result would own its text.
    CachePermitEvent moved = CachePermitEvent::viewing(buffer);
    const CachePermitEvent movedTo = std::move(moved);
    EXPECT_TRUE(viewing.viewsItsText());
    EXPECT_FALSE(copy.viewsItsText());
    EXPECT_TRUE(movedTo.viewsItsText());

    PermitEventsCache cache("com.quillmark.test.viewed-permits", 0);
    cache.insertMissing("/bin/ls", CachePermitEvent::viewing(buffer));
    // A second permit under the same key turns a set of one, whose text the cache entry can keep,
    // into a set of two that must own its texts.
    std::string second = "/bin/lsbobCD01";
    cache.insert("/bin/ls", CachePermitEvent::viewing(second));  // grows the key's set
    std::string other = "/usr/bin/zipaliceCD02";
    cache.insertMissing("/somewhere/else", CachePermitEvent::viewing(other));  // the key outside the text

    // Overwrites all three sources. The 200 characters outgrow what `second` held, so its old
    // storage may be released as well, and a view kept by the cache would no longer read the
    // stored text.
    buffer.assign("/bin/lsmalloryCD99");
    second.assign(200, 'z');
    other.assign("/usr/bin/zipmalloryCD99");
    EXPECT_EQ(copy.uniqueStr(), "/bin/lsaliceCD01");
    EXPECT_TRUE(cache.contains("/bin/ls", std::string_view("/bin/lsaliceCD01")));
    EXPECT_TRUE(cache.contains("/bin/ls", std::string_view("/bin/lsbobCD01")));
    EXPECT_TRUE(cache.contains("/somewhere/else", std::string_view("/usr/bin/zipaliceCD02")));
    // The buffers now hold texts that were never inserted, so a hit here would mean that a stored
    // permit still views one of them.
    EXPECT_FALSE(cache.contains("/bin/ls", std::string_view(buffer)));
    EXPECT_FALSE(cache.contains("/somewhere/else", std::string_view(other)));
    const auto stored = cache["/bin/ls"];
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 2u);
    // Growing the set has to replace the first member's view of the entry's text with a copy, not
    // only the new member's.
    for (const CachePermitEvent& member : *stored) EXPECT_FALSE(member.viewsItsText());
    // The cost is the text's, as for a permit that owns it.
    PermitEventsCache limited("com.quillmark.test.viewed-costs", 1);
    std::string text = "abc";
    limited.insertMissing("k", CachePermitEvent::viewing(text));
    EXPECT_FALSE(limited.contains("k", std::string_view("abc")));  // 11 is past a limit of 1
}

TEST(CachePermitEventTest, CostsItsCharactersPlusEight) {
    EXPECT_EQ(CachePermitEvent("abc").valueInMemorySize(), 11);
    EXPECT_EQ(CachePermitEvent("").valueInMemorySize(), 8);
    // The two bytes C3 B6 are one character in UTF-8, so the path has 11 characters in 12 bytes
    // and costs 11 + 8 = 19.
    EXPECT_EQ(CachePermitEvent("/Users/J\xC3\xB6rg").valueInMemorySize(), 19);
}

TEST(CachePermitEventTest, EqualByItsTextAndCodedUnderOneKey) {
    // Empty parts add nothing, so "a" with two empty parts gives the same text as "a" alone,
    // whichever part holds it.
    EXPECT_EQ(CachePermitEvent("a"), CachePermitEvent::applicationControl("a", "", ""));
    EXPECT_EQ(CachePermitEvent("a").hashValue(),
              CachePermitEvent::applicationControl("", "a", "").hashValue());
    // The same user and paths still differ by the action number at the front.
    EXPECT_NE(CachePermitEvent::storageControl(QMEventActionType::read, "u", "/p", "/f"),
              CachePermitEvent::storageControl(QMEventActionType::write, "u", "/p", "/f"));

    EXPECT_EQ(CachePermitEvent("abc").toJSON().dump(), R"({"uniqueStr":"abc"})");
    EXPECT_EQ(decodeWithFullErrorDescription<CachePermitEvent>(R"({"uniqueStr":"abc"})"),
              CachePermitEvent("abc"));
    // An object without "uniqueStr" must fail to decode rather than give a permit with an empty
    // text.
    EXPECT_THROW(decodeWithFullErrorDescription<CachePermitEvent>("{}"), JSONDecoderError);
}

}  // namespace
}  // namespace qm
