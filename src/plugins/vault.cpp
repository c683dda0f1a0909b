/*
 * Keeps secrets in memory as records grouped by client, and stores them in one encrypted file.
 * Unlocking derives a key from the password, decrypts the file and keeps the key, the records and
 * a hash of the file's bytes; until then, work on clients and records is refused, and so is
 * saving. Edits stay in memory until save, which encrypts everything anew and replaces the file
 * only if its hash still matches the one last seen. One lock guards all of this state, and the
 * request handlers only unpack arguments and call the vault.
 */
#include "plugins/vault.hpp"

#include "plugins/atomic_file.hpp"
#include "plugins/messages.hpp"
#include "runtime/state.hpp"
#include "util/outside_file.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace vantorel::plugins::vault {

namespace {

// A vault file is these 8 bytes, then the nonce, then the ciphertext with its tag. They are also
// authenticated as additional data, so reading and writing must use the same value.
constexpr std::string_view kMagic = "VTVAULT1";
// Must be exactly as long as crypto_pwhash requires, which a static_assert checks. Another value
// gives another key for the same password, so existing files would no longer open.
constexpr std::string_view kSalt = "mistlow-brine-v7";
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kMaxFile = 64 * 1024 * 1024;

// Least significant byte first, whatever the machine's own order: 258 is written as 2, 1, 0, 0.
// Moves p past the four bytes.
void put_u32(unsigned char*& p, uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}

// Reads within [p, end); false when the data ends early.
bool get_u32(const unsigned char*& p, const unsigned char* end, uint32_t& v) {
    if (end - p < 4) return false;
    v = 0;
    // The cast comes before the shift because a bare byte would be promoted to signed int, where a
    // shift by 24 can reach the sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(*p++) << (8 * i);
    return true;
}

// The length is compared with the bytes left before p moves, so a false length cannot carry it
// past the end. The result is a view into the buffer and lives only as long as that does. After a
// failure p may already be past the length.
bool get_field(const unsigned char*& p, const unsigned char* end, std::string_view& out) {
    uint32_t n = 0;
    if (!get_u32(p, end, n) || static_cast<size_t>(end - p) < n) return false;
    out = {reinterpret_cast<const char*>(p), n};
    p += n;
    return true;
}

std::string hash_of(std::string_view bytes) {
    std::string out(crypto_generichash_BYTES, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    return out;
}

// Writes a length and then the bytes, so "abc" takes 7. Nothing checks for room: the caller must
// have sized the buffer beforehand.
void put_field(unsigned char*& p, std::string_view s) {
    put_u32(p, static_cast<uint32_t>(s.size()));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
}

}  // namespace

SecureBytes hash_vault_password(std::string_view password) {
    util::ensure_sodium();
    static_assert(kSalt.size() == crypto_pwhash_SALTBYTES);
    SecureBytes key(32);
    // The pass count, the memory (19456 KiB) and the algorithm all shape the key, so changing one
    // of them locks out every existing vault. A failure ends the program, since there is no key to
    // go on with.
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(),
                      reinterpret_cast<const unsigned char*>(kSalt.data()), 2, 19456u * 1024u,
                      crypto_pwhash_ALG_ARGON2ID13) != 0) {
        runtime::fatal("failed to hash password: out of memory");
    }
    return key;
}

bool Vault::unlocked() const {
    std::lock_guard lock(mu_);
    return key_.has_value();
}

namespace {

// The file's bytes, or nullopt when there is none.
util::Expected<std::optional<std::string>> read_vault_bytes(const std::filesystem::path& file) {
    auto bytes = util::read_outside_file_if_present(file, kMaxFile);
    if (bytes) return bytes;
    // The error carries only text, so the size case is recognised by comparing it; both calls must
    // therefore name the same cap.
    if (bytes.error() == util::too_large_text(kMaxFile)) return util::err(msg::kVaultTooBig);
    return util::err(fmt::format(msg::kVaultUnreadable, file.string(), bytes.error()));
}

}  // namespace

util::Expected<Vault::Fingerprint> Vault::fingerprint_on_disk() const {
    VANTOREL_TRY(bytes, read_vault_bytes(file_));
    // No file gives an empty fingerprint, which differs from the hash of a file of zero length.
    if (!bytes) return Fingerprint{};
    return Fingerprint(hash_of(*bytes));
}

util::Expected<std::map<std::string, Vault::Records, std::less<>>> Vault::read_file(const SecureBytes& key,
                                                                                    Fingerprint& seen) const {
    std::map<std::string, Records, std::less<>> out;
    VANTOREL_TRY(bytes, read_vault_bytes(file_));
    seen.reset();
    // No file means an empty vault, so a first unlock accepts whatever password it is given, and
    // the first save encrypts with it.
    if (!bytes) return out;
    seen = hash_of(*bytes);
    // The length check must come before the subtractions below, which would wrap around on a
    // shorter file.
    if (bytes->size() < kMagic.size() + kNonce + kTag || !bytes->starts_with(kMagic))
        return util::err(fmt::format(msg::kVaultNotAVault, file_.string()));
    const auto* nonce = reinterpret_cast<const unsigned char*>(bytes->data() + kMagic.size());
    const auto* cipher = nonce + kNonce;
    const size_t cipher_len = bytes->size() - kMagic.size() - kNonce;
    SecureBytes plain(cipher_len - kTag);
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, cipher, cipher_len,
                                                   reinterpret_cast<const unsigned char*>(kMagic.data()),
                                                   kMagic.size(), nonce, key.data()) != 0) {
        // Decryption fails the same way for a wrong key and for altered bytes, so a damaged file
        // can end up here too.
        return util::err(msg::kVaultWrongPassword);
    }
    const unsigned char* p = plain.data();
    const unsigned char* end = p + plain_len;
    uint32_t clients = 0;
    auto damaged = [&] { return util::err(fmt::format(msg::kVaultNotAVault, file_.string())); };
    if (!get_u32(p, end, clients)) return damaged();
    // The counts come from the file, but each step stops as soon as the data runs out, so an
    // oversized count ends in an error and not in a long loop.
    for (uint32_t c = 0; c < clients; ++c) {
        std::string_view name;
        uint32_t records = 0;
        if (!get_field(p, end, name) || !get_u32(p, end, records)) return damaged();
        // A client name that appears twice shares one slot, and a repeated key keeps its last
        // value.
        auto& slot = out[std::string(name)];
        for (uint32_t r = 0; r < records; ++r) {
            std::string_view k, v;
            if (!get_field(p, end, k) || !get_field(p, end, v)) return damaged();
            slot.insert_or_assign(std::string(k), SecureBytes(v));
        }
    }
    // Bytes left over after the last record count as damage.
    if (p != end) return damaged();
    return out;
}

util::Expected<void> Vault::unlock(std::string_view password) {
    // Derived before the lock is taken: it is slow on purpose, and other calls need not wait for
    // it.
    SecureBytes key = hash_vault_password(password);
    std::lock_guard lock(mu_);
    // Saves take this lock too: a temporary found now is one a save left when it was cut short.
    remove_stale_temporaries(file_);
    Fingerprint seen;
    // Read into locals, so a wrong password leaves an already open vault as it was. A successful
    // second unlock replaces the records, and unsaved edits are lost.
    VANTOREL_TRY(clients, read_file(key, seen));
    clients_ = std::move(clients);
    seen_ = std::move(seen);
    key_.emplace(std::move(key));
    return {};
}

util::Expected<void> Vault::create_client(const std::string& client) {
    if (client.empty()) return util::err(msg::kVaultEmptyName);
    std::lock_guard lock(mu_);
    if (!key_) return util::err(msg::kVaultLocked);
    // A client that already exists keeps its records. The new one lives only in memory until save.
    clients_.try_emplace(client);
    return {};
}

util::Expected<void> Vault::load_client(const std::string& client) {
    std::lock_guard lock(mu_);
    if (!key_) return util::err(msg::kVaultLocked);
    // Nothing is read from disk here, since unlock has already decoded every client; this only
    // tells whether the name exists.
    if (!clients_.contains(client)) return util::err(fmt::format(msg::kVaultUnknownClient, client));
    return {};
}

util::Expected<void> Vault::put(const std::string& client, const std::string& key, std::string_view value) {
    if (client.empty() || key.empty()) return util::err(msg::kVaultEmptyName);
    std::lock_guard lock(mu_);
    if (!key_) return util::err(msg::kVaultLocked);
    // The client must have been created or read from the file before; put does not add one. An
    // existing record under the key is replaced.
    auto it = clients_.find(client);
    if (it == clients_.end()) return util::err(fmt::format(msg::kVaultUnknownClient, client));
    it->second.insert_or_assign(key, SecureBytes(value));
    return {};
}

util::Expected<std::optional<std::string>> Vault::get(const std::string& client, const std::string& key) {
    std::lock_guard lock(mu_);
    if (!key_) return util::err(msg::kVaultLocked);
    auto it = clients_.find(client);
    if (it == clients_.end()) return util::err(fmt::format(msg::kVaultUnknownClient, client));
    auto rec = it->second.find(key);
    // A missing key is an empty result, while an unknown client is an error.
    if (rec == it->second.end()) return std::optional<std::string>{};
    return std::optional<std::string>(std::string(rec->second.view()));
}

util::Expected<void> Vault::save() {
    std::lock_guard lock(mu_);
    if (!key_) return util::err(msg::kVaultLocked);
    // Must add up to exactly what the writes below produce, as they do not check for room. Each
    // client costs its name plus a length and a record count, each record its two texts plus two
    // lengths. Client "app" with "pin" = "1234" needs 4 + (8 + 3) + (8 + 3 + 4) = 30 bytes.
    size_t size = 4;
    for (const auto& [name, records] : clients_) {
        size += 8 + name.size();
        for (const auto& [k, v] : records) size += 8 + k.size() + v.size();
    }
    SecureBytes plain(size);
    unsigned char* p = plain.data();
    put_u32(p, static_cast<uint32_t>(clients_.size()));
    for (const auto& [name, records] : clients_) {
        put_field(p, name);
        put_u32(p, static_cast<uint32_t>(records.size()));
        for (const auto& [k, v] : records) {
            put_field(p, k);
            put_field(p, v.view());
        }
    }
    std::string out(kMagic.size() + kNonce + size + kTag, '\0');
    std::memcpy(out.data(), kMagic.data(), kMagic.size());
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
    // A new random nonce for each save: the key stays the same between saves, and using a nonce
    // twice with one key would break the encryption.
    randombytes_buf(nonce, kNonce);
    unsigned long long cipher_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &cipher_len, plain.data(), size,
                                               reinterpret_cast<const unsigned char*>(kMagic.data()), kMagic.size(),
                                               nullptr, nonce, key_->data());
    VANTOREL_TRY(on_disk, fingerprint_on_disk());
    // Refuses to overwrite a file that was changed, created or deleted since it was last read or
    // written here. The records stay in memory; unlocking again takes the file's version instead.
    if (on_disk != seen_) return util::err(fmt::format(msg::kVaultChangedOnDisk, file_.string()));
    if (auto dir = util::ensure_private_dir(file_.parent_path()); !dir) return dir;
    if (auto written = write_file_atomic(file_, out, 0600); !written) return written;
    // Set only after the write succeeded, so the next save compares against what this one put on
    // disk.
    seen_ = hash_of(out);
    return {};
}

// ---- commands ---------------------------------------------------------------

namespace {

util::Expected<std::shared_ptr<Vault>> vault_of(const ipc::Request& req) {
    VANTOREL_TRY(state, req.state<VaultState>("vault"));
    return state->vault;
}

// Client names may come as text or as the bytes of one.
util::Expected<std::string> name_arg(const ipc::Request& req, std::string_view key) {
    const auto& p = req.payload();
    if (p.is_object() && p.contains(key) && p.at(key).is_array()) {
        std::string out;
        for (const auto& b : p.at(key)) {
            // One element that is not a byte sends the whole value to the ordinary argument
            // reader, so a half-built name is not used. A proper list such as [97, 112, 112] gives
            // "app".
            if (!b.is_number_unsigned() || b.get<unsigned>() > 255) return req.arg<std::string>(key);
            out.push_back(static_cast<char>(b.get<unsigned>()));
        }
        return out;
    }
    return req.text_arg<std::string>(key);
}

}  // namespace

ipc::Answer initialize(ipc::Request& req) {
    VANTOREL_TRY(vault, vault_of(req));
    VANTOREL_TRY(password, req.arg<std::string>("password"));
    auto r = vault->unlock(password);
    // Wiped before the result is looked at, so a failed unlock clears this copy too.
    sodium_memzero(password.data(), password.size());
    if (!r) return std::move(r).take_error();
    return util::Json(nullptr);
}

ipc::Answer create_client(ipc::Request& req) {
    VANTOREL_TRY(vault, vault_of(req));
    VANTOREL_TRY(client, name_arg(req, "client"));
    if (auto r = vault->create_client(client); !r) return std::move(r).take_error();
    return util::Json(nullptr);
}

ipc::Answer load_client(ipc::Request& req) {
    VANTOREL_TRY(vault, vault_of(req));
    VANTOREL_TRY(client, name_arg(req, "client"));
    if (auto r = vault->load_client(client); !r) return std::move(r).take_error();
    return util::Json(nullptr);
}

ipc::Answer get_store_record(ipc::Request& req) {
    VANTOREL_TRY(vault, vault_of(req));
    VANTOREL_TRY(client, name_arg(req, "client"));
    VANTOREL_TRY(key, req.arg<std::string>("key"));
    VANTOREL_TRY(value, vault->get(client, key));
    if (!value) return util::Json(nullptr);
    util::Json out(std::move(*value));
    sodium_memzero(value->data(), value->size());
    return out;
}

namespace {

ipc::Answer put_record(ipc::Request& req, std::string_view key_field, std::string_view value_field) {
    VANTOREL_TRY(vault, vault_of(req));
    VANTOREL_TRY(client, name_arg(req, "client"));
    VANTOREL_TRY(key, req.arg<std::string>(key_field));
    VANTOREL_TRY(value, req.arg<std::string>(value_field));
    auto r = vault->put(client, key, value);
    // Wiped before the result is checked, so a refused record clears this copy as well.
    sodium_memzero(value.data(), value.size());
    if (!r) return std::move(r).take_error();
    return util::Json(nullptr);
}

}  // namespace

ipc::Answer save_store_record(ipc::Request& req) { return put_record(req, "key", "value"); }

// Differs from save_store_record only in its field names: recordPath is the record's key, so
// get_store_record finds the secret under that same text.
ipc::Answer save_secret(ipc::Request& req) { return put_record(req, "recordPath", "secret"); }

ipc::Answer execute_procedure(ipc::Request&) { return util::err(msg::kVaultProcedure); }

ipc::Answer save(ipc::Request& req) {
    VANTOREL_TRY(vault, vault_of(req));
    if (auto r = vault->save(); !r) return std::move(r).take_error();
    return util::Json(nullptr);
}

}  // namespace vantorel::plugins::vault
