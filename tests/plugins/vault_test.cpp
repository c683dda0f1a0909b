/*
 * Exercises the vault file from password hash to disk: what is stored comes back, and a save or
 * unlock that fails leaves the file's bytes alone. The usual path is unlock, create_client, put,
 * save, then a second Vault on the same path that reads the result back. Until unlock succeeds,
 * put and save answer that the vault is locked. Several tests keep the raw bytes of a good file,
 * put a damaged copy in its place and compare the bytes again after the refusal.
 */
#include "plugins/vault.hpp"

#include "plugins/messages.hpp"
#include "fixtures/deadline.hpp"
#include "fixtures/temp_dir.hpp"
#include "plugins/atomic_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace vantorel::plugins::vault {
namespace {

std::string hex(const SecureBytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        // High half first: the byte 0xd5 gives index 13, then 5, so "d5".
        out.push_back(digits[b.data()[i] >> 4]);
        out.push_back(digits[b.data()[i] & 15]);
    }
    return out;
}

// A file that can't be opened reads as an empty string, the same as an empty file, so a test that
// cares about the difference must ask exists() as well.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The reference value comes from Debian's argon2 program:
//   echo -n hunter2 | argon2 mistlow-brine-v7 -id -t 2 -k 19456 -p 1 -l 32 -r
TEST(VaultPassword, MatchesAnIndependentArgon2idImplementation) {
    EXPECT_EQ(hex(hash_vault_password("hunter2")), "d57e84afd9afe94b680f48c1578aca7f0417e42e6963688c726e5005ada1f91a");
    auto empty = hash_vault_password("");
    // An empty password is hashed like any other: full length, and the same result each time.
    EXPECT_EQ(empty.size(), 32u);
    EXPECT_EQ(hex(empty), hex(hash_vault_password("")));
    EXPECT_NE(hex(empty), hex(hash_vault_password("hunter2")));
}

class VaultTest : public ::testing::Test {
protected:
    // The vault sits one folder below the temporary directory. The round trip never creates that
    // folder itself, so a first save has to succeed without it.
    std::filesystem::path file() const { return dir_ / "data" / "vault.hold"; }
    testing::TempDir dir_;
};

TEST_F(VaultTest, RoundTripThroughAPrivateFile) {
    {
        // This vault is gone before the next one opens, so what the second one reads can only have
        // come from disk.
        Vault v(file());
        ASSERT_TRUE(v.unlock("correct horse"));
        ASSERT_TRUE(v.create_client("identities"));
        ASSERT_TRUE(v.put("identities", "anthropic-key", "sk-secret-1"));
        ASSERT_TRUE(v.put("identities", "empty", ""));
        ASSERT_TRUE(v.save());
    }
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(file()).find("sk-secret-1"), std::string::npos) << "the secret is in the clear";

    Vault again(file());
    ASSERT_TRUE(again.unlock("correct horse"));
    ASSERT_TRUE(again.load_client("identities"));
    auto got = again.get("identities", "anthropic-key");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value_or(""), "sk-secret-1");
    // get() has two layers: the outer one carries an error, the inner one says whether the record
    // exists. The fallback "x" would show up if a stored empty value were taken for a missing one.
    EXPECT_EQ(again.get("identities", "empty")->value_or("x"), "");
    EXPECT_FALSE(again.get("identities", "missing")->has_value());
    EXPECT_EQ(again.load_client("nobody").error(), "The vault has no client named nobody");
}

TEST_F(VaultTest, WrongPasswordIsAClearErrorAndLeavesTheFileAsItWas) {
    Vault v(file());
    // No file exists yet, so unlocking accepts this password and starts an empty vault.
    ASSERT_TRUE(v.unlock("right"));
    ASSERT_TRUE(v.create_client("c"));
    ASSERT_TRUE(v.put("c", "k", "v"));
    ASSERT_TRUE(v.save());
    const auto before = slurp(file());

    Vault other(file());
    auto r = other.unlock("wrong");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), msg::kVaultWrongPassword);
    EXPECT_FALSE(other.unlocked());
    EXPECT_EQ(other.save().error(), msg::kVaultLocked);
    EXPECT_EQ(other.put("c", "k", "x").error(), msg::kVaultLocked);
    EXPECT_EQ(slurp(file()), before);
    // A failed attempt does not spoil the object: the same Vault opens with the right password,
    // and the refused put left no trace in the record.
    ASSERT_TRUE(other.unlock("right"));
    EXPECT_EQ(other.get("c", "k")->value_or(""), "v");
}

TEST_F(VaultTest, TamperedOrForeignFilesAreRefused) {
    Vault v(file());
    ASSERT_TRUE(v.unlock("pw"));
    ASSERT_TRUE(v.create_client("c"));
    ASSERT_TRUE(v.put("c", "k", "value"));
    ASSERT_TRUE(v.save());
    const auto good = slurp(file());

    struct Case {
        const char* what;
        std::string bytes;
        bool foreign;
    };
    std::string flipped = good;
    flipped[flipped.size() - 5] ^= 0x01;
    std::string nonce = good;
    // The first 8 bytes are the magic, which the "another magic" case swaps out. Index 10 lies
    // past them, so the file is still recognised as a vault and fails only when it is opened.
    nonce[10] ^= 0x80;
    std::vector<Case> cases = {
        {"a flipped ciphertext byte", flipped, false},
        {"a changed nonce", nonce, false},
        {"a cut file", good.substr(0, good.size() - 1), false},
        {"another magic", "XXXXXXXX" + good.substr(8), true},
        {"an empty file", "", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_file_atomic(file(), c.bytes, 0600));
        Vault t(file());
        auto r = t.unlock("pw");
        ASSERT_FALSE(r) << c.what;
        // Only a wrong magic or an empty file is named as no vault. Damage behind an intact magic
        // gives the same answer as a wrong password.
        if (c.foreign) EXPECT_NE(r.error().find("is not a vault file"), std::string::npos) << c.what;
        else EXPECT_EQ(r.error(), msg::kVaultWrongPassword) << c.what;
        EXPECT_EQ(slurp(file()), c.bytes) << c.what;
    }
}

// An unlocked vault used to write its records over whatever the file had
// become since it was read: another start's secrets or a damaged file were
// replaced without a word.
TEST_F(VaultTest, SaveOverAFileChangedSinceItWasReadIsRefused) {
    {
        Vault first(file());
        ASSERT_TRUE(first.unlock("pw"));
        ASSERT_TRUE(first.create_client("c"));
        ASSERT_TRUE(first.put("c", "k", "first"));
        ASSERT_TRUE(first.save());
    }
    const auto good = slurp(file());
    struct Case {
        const char* what;
        // The changes return void because ASSERT_TRUE needs that. A failed assertion leaves only
        // the lambda, not the test around it.
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"garbage written over it", [&] { ASSERT_TRUE(write_file_atomic(file(), std::string(4096, 'g'), 0600)); }},
        {"a byte flipped", [&] {
             auto bytes = good;
             bytes[bytes.size() / 2] ^= 0x20;
             ASSERT_TRUE(write_file_atomic(file(), bytes, 0600));
         }},
        {"cut short", [&] { ASSERT_TRUE(write_file_atomic(file(), good.substr(0, 20), 0600)); }},
        {"saved by another start", [&] {
             // The result here is a perfectly valid vault under the same password, so a save that
             // merely checked whether the file still opens would overwrite "second".
             Vault other(file());
             ASSERT_TRUE(other.unlock("pw"));
             ASSERT_TRUE(other.put("c", "k", "second"));
             ASSERT_TRUE(other.save());
         }},
        {"removed", [&] { std::filesystem::remove(file()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good file again, since the one before left it damaged,
        // rewritten or removed.
        ASSERT_TRUE(write_file_atomic(file(), good, 0600));
        Vault v(file());
        ASSERT_TRUE(v.unlock("pw"));
        // The record is put before the file changes, so the vault holds unsaved work when its save
        // is refused.
        ASSERT_TRUE(v.put("c", "k", "mine"));
        c.change();
        const bool existed = std::filesystem::exists(file());
        const auto changed = existed ? slurp(file()) : std::string();
        auto r = v.save();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format(msg::kVaultChangedOnDisk, file().string()));
        // For the removed file this means that a refused save must not bring it back.
        EXPECT_EQ(std::filesystem::exists(file()), existed);
        if (existed) {
            EXPECT_EQ(slurp(file()), changed);
        }
    }
    // A vault that saw the file as it is saves again, also twice running.
    Vault v(file());
    ASSERT_TRUE(write_file_atomic(file(), good, 0600));
    ASSERT_TRUE(v.unlock("pw"));
    ASSERT_TRUE(v.put("c", "k", "mine"));
    ASSERT_TRUE(v.save());
    ASSERT_TRUE(v.put("c", "k", "again"));
    // The first save changed the file itself. The vault has to take that result as the new known
    // state, or this second save would be refused as a foreign change.
    ASSERT_TRUE(v.save());
    Vault check(file());
    ASSERT_TRUE(check.unlock("pw"));
    EXPECT_EQ(check.get("c", "k")->value_or(""), "again");
}

// A file that is no vault, or one damaged past reading, stays locked: no
// save can replace it, and the answer names the file and what to do.
TEST_F(VaultTest, AnUnreadableVaultIsNeverReplacedBySaving) {
    const std::string garbage(300, '\x7f');
    // No save has run in this test, so the folder has to be made by hand.
    std::filesystem::create_directories(file().parent_path());
    ASSERT_TRUE(write_file_atomic(file(), garbage, 0600));
    Vault v(file());
    auto r = v.unlock("pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format(msg::kVaultNotAVault, file().string()));
    EXPECT_NE(r.error().find("Move it away or restore it from a backup"), std::string::npos);
    EXPECT_FALSE(v.create_client("c"));
    EXPECT_EQ(v.save().error(), msg::kVaultLocked);
    EXPECT_EQ(slurp(file()), garbage);
}

TEST_F(VaultTest, AFifoOrADeviceAsTheVaultFileHeldTheUnlockForEver) {
    const std::string not_regular = fmt::format(msg::kVaultUnreadable, file().string(), "not a regular file");
    // Each hostile kind needs an entry here: at() below throws for one that is missing, which
    // fails the test.
    const std::map<testing::TempDir::Hostile, std::string> causes{
        {testing::TempDir::Hostile::Fifo, not_regular},
        {testing::TempDir::Hostile::DevZeroLink, not_regular},
        {testing::TempDir::Hostile::HugeSparse, msg::kVaultTooBig},
    };
    for (auto kind : testing::TempDir::kHostileKinds) {
        dir_.plant(kind, file());
        // The lambda owns its path and its vault, so it touches nothing of the fixture even if the
        // unlock hangs past the 30 seconds.
        auto r = testing::answer_within(std::chrono::seconds(30), [path = file()] {
            Vault v(path);
            return v.unlock("pw");
        });
        // The outer result says whether an answer came in time, the inner one is the answer of
        // unlock itself.
        ASSERT_TRUE(r) << testing::TempDir::hostile_name(kind) << " held the unlock";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), causes.at(kind)) << testing::TempDir::hostile_name(kind);
    }
}

// The temporary our save left goes at the next unlock; the user's copies
// beside the vault stay, named like an earlier version's temporary or not.
TEST_F(VaultTest, AnInterruptedSaveLeftItsTemporaryForEver) {
    {
        Vault v(file());
        ASSERT_TRUE(v.unlock("pw"));
        ASSERT_TRUE(v.create_client("c"));
        ASSERT_TRUE(v.put("c", "k", "secret"));
        ASSERT_TRUE(v.save());
    }
    const auto folder = file().parent_path();
    // The name is built from the vault's file name and this process's id, plus a six-character
    // ending, so that unlock takes it for one of our own temporaries.
    const auto left = folder / (temporary_prefix(file().filename(), static_cast<long>(::getpid())) + "aB3dE9");
    std::ofstream(left) << std::string(200 * 1024, 'v');
    std::vector<std::filesystem::path> kept;
    // The last suffix has the same random-looking ending as the leftover but lacks the prefix, so
    // matching on the ending alone would delete a user's copy.
    for (const char* suffix : {".before", ".backup", ".aB3dE9"}) {
        kept.push_back(folder / (file().filename().string() + suffix));
        std::filesystem::copy_file(file(), kept.back());
    }
    Vault v(file());
    ASSERT_TRUE(v.unlock("pw"));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(v.get("c", "k").value(), std::optional<std::string>("secret"));
    ASSERT_TRUE(v.put("c", "k", "another"));
    ASSERT_TRUE(v.save());
    for (const auto& k : kept) {
        // The copies open under their own names and still hold "secret", although the vault beside
        // them has since saved "another".
        Vault copy(k);
        ASSERT_TRUE(copy.unlock("pw")) << k;
        EXPECT_EQ(copy.get("c", "k").value(), std::optional<std::string>("secret")) << k;
    }
}

TEST_F(VaultTest, ManySecretsSurviveASave) {
    Vault v(file());
    ASSERT_TRUE(v.unlock("pw"));
    for (int c = 0; c < 20; ++c) {
        ASSERT_TRUE(v.create_client("client" + std::to_string(c)));
        // 20 clients with 200 keys of 300 bytes make 4000 records and 1,200,000 bytes of values in
        // one file.
        for (int k = 0; k < 200; ++k)
            ASSERT_TRUE(v.put("client" + std::to_string(c), "key" + std::to_string(k), std::string(300, char('a' + k % 26))));
    }
    ASSERT_TRUE(v.save());
    Vault again(file());
    ASSERT_TRUE(again.unlock("pw"));
    // The last record written: 199 % 26 is 17, so its value is 300 times the letter r.
    EXPECT_EQ(again.get("client19", "key199")->value_or(""), std::string(300, char('a' + 199 % 26)));
}

}  // namespace
}  // namespace vantorel::plugins::vault
