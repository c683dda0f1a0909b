#pragma once
// The secret vault: clients holding named records, kept in memory in
// guarded buffers and written to one file of our own, sealed with
// XChaCha20-Poly1305 under the key hash_vault_password derives.
//
// File: "VTVAULT1" | 24-byte nonce | ciphertext (the 8 magic bytes are the
// associated data). Plaintext: records as length-prefixed (u32 LE) fields,
// client name, record count, then key and value per record.
#include "ipc/request.hpp"
#include "plugins/secure_bytes.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantorel::plugins::vault {

// Argon2id v19, 19456 KiB, 2 passes, one lane, fixed salt: the contract of
// every vault file. Ends the program if the derivation itself fails.
SecureBytes hash_vault_password(std::string_view password);

class Vault {
public:
    explicit Vault(std::filesystem::path file) : file_(std::move(file)) {}

    // Opens the file with this password, or starts an empty vault when
    // there is none yet. A wrong password leaves the vault locked.
    util::Expected<void> unlock(std::string_view password);
    bool unlocked() const;
    util::Expected<void> create_client(const std::string& client);
    util::Expected<void> load_client(const std::string& client);
    util::Expected<void> put(const std::string& client, const std::string& key, std::string_view value);
    // nullopt when the record does not exist.
    util::Expected<std::optional<std::string>> get(const std::string& client, const std::string& key);
    // Refuses to replace a file that changed on disk since it was last read
    // or written here: another program's (or another start's) vault, or a
    // damaged one, is never overwritten unseen.
    util::Expected<void> save();
    const std::filesystem::path& file() const { return file_; }

private:
    using Records = std::map<std::string, SecureBytes, std::less<>>;
    // What the file held when last read or written: a hash of its bytes,
    // or nullopt for no file.
    using Fingerprint = std::optional<std::string>;
    util::Expected<std::map<std::string, Records, std::less<>>> read_file(const SecureBytes& key,
                                                                          Fingerprint& seen) const;
    util::Expected<Fingerprint> fingerprint_on_disk() const;

    std::filesystem::path file_;
    mutable std::mutex mu_;
    std::optional<SecureBytes> key_;
    std::map<std::string, Records, std::less<>> clients_;
    Fingerprint seen_;
};

// Shared state: the vault of the data folder.
struct VaultState {
    static constexpr const char* kStateName = "vantorel::plugins::vault::VaultState";
    std::shared_ptr<Vault> vault;
};

ipc::Answer initialize(ipc::Request& req);
ipc::Answer create_client(ipc::Request& req);
ipc::Answer load_client(ipc::Request& req);
ipc::Answer get_store_record(ipc::Request& req);
ipc::Answer save_store_record(ipc::Request& req);
ipc::Answer save_secret(ipc::Request& req);
ipc::Answer execute_procedure(ipc::Request& req);
ipc::Answer save(ipc::Request& req);

}  // namespace vantorel::plugins::vault
