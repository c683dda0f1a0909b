/*
 * Runs an Updater against an in-memory server and checks what it offers and what it refuses. A
 * test publishes a signed manifest and payload, may then spoil one served file, and builds an
 * Updater holding the matching public key. check() needs the manifest and its .sig file;
 * download() works only after a check() that found a newer version, and verifies the payload
 * itself.
 */
#include "plugins/updater.hpp"

#include "fixtures/minisign_keys.hpp"
#include "plugins/messages.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vantorel::plugins::updater {
namespace {

constexpr const char* kEndpoint = "https://releases.example/latest.json";
constexpr const char* kPayloadUrl = "https://releases.example/vantorel-0.2.0.tar.gz";

// Answers from a map of URL -> body, recording what was asked.
struct FakeServer {
    std::map<std::string, std::string> files;
    std::vector<std::string> asked;
    // The returned function points back at this server, which must therefore outlive the Updater
    // using it. The size argument is ignored, and an unknown URL is an ordinary 404 answer, not a
    // failed fetch.
    Fetch fetch() {
        return [this](const std::string& url, size_t) -> util::Expected<Fetched> {
            asked.push_back(url);
            auto it = files.find(url);
            if (it == files.end()) return Fetched{404, ""};
            return Fetched{200, it->second};
        };
    }
};

class UpdaterTest : public ::testing::Test {
protected:
    void publish(const std::string& version, const std::string& payload) {
        util::Json manifest = {{"version", version},
                               {"notes", "Faster terminals"},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms",
                                {{platform_key(), {{"url", kPayloadUrl}, {"signature", key_.sign(payload, "payload")}}}}}};
        // The signature covers these exact bytes, so the dump is stored first and signed from
        // there; any later edit to it breaks the signature.
        server_.files[kEndpoint] = manifest.dump();
        server_.files[std::string(kEndpoint) + ".sig"] = key_.sign(server_.files[kEndpoint], "manifest");
        server_.files[kPayloadUrl] = payload;
    }
    // The running version is fixed at 0.1.9, so 0.2.0 counts as newer.
    Updater make(std::string endpoint = kEndpoint) {
        return Updater(Settings{{std::move(endpoint)}, key_.public_base64()}, "0.1.9", server_.fetch());
    }

    testing::MinisignKey key_;
    FakeServer server_;
};

TEST_F(UpdaterTest, ASignedNewerManifestIsOfferedAndItsPayloadVerified) {
    publish("0.2.0", std::string(1 << 20, 'p'));
    auto u = make();
    auto found = u.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.2.0");
    EXPECT_EQ((*found)->notes, "Faster terminals");
    auto payload = u.download();
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->size(), 1u << 20);
}

TEST_F(UpdaterTest, TheSameVersionIsNoUpdate) {
    publish("0.1.9", "x");
    auto u = make();
    auto found = u.check();
    ASSERT_TRUE(found) << found.error();
    EXPECT_FALSE(found->has_value());
    EXPECT_EQ(u.download().error(), msg::kUpdaterNoCheck);
}

TEST_F(UpdaterTest, ATamperedManifestIsRefusedBeforeItIsRead) {
    publish("0.2.0", "payload");
    // Both the version and the payload URL contain 0.2.0. Whichever comes first is swapped for
    // five other characters, so the JSON still parses and only the signature can give the change
    // away.
    server_.files[kEndpoint].replace(server_.files[kEndpoint].find("0.2.0"), 5, "9.9.9");
    auto u = make();
    auto r = u.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update signature is not valid: the data does not match its signature");
    EXPECT_EQ(u.download().error(), msg::kUpdaterNoCheck);
}

TEST_F(UpdaterTest, AManifestSignedByAnotherKeyIsRefused) {
    publish("0.2.0", "payload");
    testing::MinisignKey stranger;
    server_.files[std::string(kEndpoint) + ".sig"] = stranger.sign(server_.files[kEndpoint], "manifest");
    auto r = make().check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update signature is not valid: the signature was made with another key");
}

TEST_F(UpdaterTest, ATamperedPayloadIsRefused) {
    publish("0.2.0", "the real payload");
    // The manifest stays validly signed, so check() passes and download() must refuse. Both
    // payloads are 16 bytes long, so a length comparison would not notice.
    server_.files[kPayloadUrl] = "the evil payload";
    auto u = make();
    ASSERT_TRUE(u.check());
    auto r = u.download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The update signature is not valid: the data does not match its signature");
}

TEST_F(UpdaterTest, PlainHttpIsNeverFetched) {
    publish("0.2.0", "payload");
    auto r = make("http://releases.example/latest.json").check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Update address http://releases.example/latest.json is not https; updates are only fetched over https");
    // An empty list proves the address was refused before any request went out.
    EXPECT_TRUE(server_.asked.empty());
}

TEST_F(UpdaterTest, AMissingSignatureFileFailsTheCheck) {
    publish("0.2.0", "payload");
    server_.files.erase(std::string(kEndpoint) + ".sig");
    auto r = make().check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not fetch https://releases.example/latest.json.sig: the server answered 404");
}

}  // namespace
}  // namespace vantorel::plugins::updater
