/*
 * Checks signature verification and version comparison for the updater. A key from the fixtures
 * signs sample data, parse_public_key reads its public half, and verify returns the trusted
 * comment or the reason for refusal.
 */
#include "plugins/minisign.hpp"
#include "plugins/updater.hpp"

#include "fixtures/minisign_keys.hpp"

#include <gtest/gtest.h>

namespace vantorel::plugins {
namespace {

TEST(Minisign, AcceptsWhatTheKeySignedInBothTextAndBase64Forms) {
    testing::MinisignKey key;
    const std::string data = "the release manifest\n";
    auto sig = key.sign(data, "timestamp:1700000000");
    for (const auto& pub : {key.public_text(), key.public_base64()}) {
        auto parsed = minisign::parse_public_key(pub);
        ASSERT_TRUE(parsed) << parsed.error();
        // The whole signature text is also tried wrapped in base64, so with both key forms four
        // combinations must pass.
        for (const auto& s : {sig, testing::MinisignKey::base64(sig)}) {
            auto r = minisign::verify(*parsed, s, data);
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, "timestamp:1700000000");
        }
    }
}

TEST(Minisign, RefusesEveryAlteration) {
    testing::MinisignKey key, other;
    const std::string data = "payload bytes";
    auto pub = *minisign::parse_public_key(key.public_text());
    auto good = key.sign(data, "trusted");
    struct Case {
        const char* what;
        std::string signature;
        std::string data;
        const char* error;
    };
    std::string comment_changed = good;
    // The searched text is 24 characters long and so is its replacement, so only the last letter
    // changes. The signature over the data still holds; a check covering the comment has to catch
    // this.
    comment_changed.replace(comment_changed.find("trusted comment: trusted"), 24, "trusted comment: trustee");
    std::vector<Case> cases = {
        {"changed data", good, "payload bytez", "the data does not match its signature"},
        {"another key", other.sign(data, "trusted"), data, "the signature was made with another key"},
        {"changed trusted comment", comment_changed, data, "the trusted comment does not match its signature"},
        {"legacy unhashed kind", key.sign(data, "trusted", /*prehashed=*/false), data,
         "the signature is not of the prehashed kind"},
        {"garbage", "not a signature", data, "the signature is not a minisign signature"},
    };
    // Each case spoils one thing, so the error text shows which check refused it.
    for (const auto& c : cases) {
        auto r = minisign::verify(pub, c.signature, c.data);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

TEST(UpdaterVersions, NewerComparesNumbersNotText) {
    EXPECT_TRUE(updater::newer("0.2.0", "0.1.9"));
    // As text 0.1.10 would sort before 0.1.9; as numbers 10 is above 9. A leading v is ignored.
    EXPECT_TRUE(updater::newer("v0.1.10", "0.1.9"));
    EXPECT_FALSE(updater::newer("0.1.9", "0.1.9"));
    EXPECT_FALSE(updater::newer("0.1.8", "0.1.9"));
}

}  // namespace
}  // namespace vantorel::plugins
