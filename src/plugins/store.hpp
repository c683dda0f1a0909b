#pragma once
// Key-value stores: one JSON object per file under the data folder, opened
// by relative path and named by a resource id; every write replaces the
// file atomically. Each store has its own lock, so the save of a large one
// holds no other store's calls.
#include "ipc/request.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vantorel::plugins::store {

class Stores {
public:
    explicit Stores(std::filesystem::path root) : root_(std::move(root)) {}

    // The store's id; loading a path already open answers its id.
    util::Expected<uint64_t> load(const std::string& path, std::optional<util::Json> defaults, bool auto_save);
    std::optional<uint64_t> find(const std::string& path) const;
    // The file a store path or an open store's id names; nullopt for a path
    // that would leave the folder or an id that names no store.
    std::optional<std::filesystem::path> file_of(const std::string& path) const;
    std::optional<std::filesystem::path> file_of(uint64_t rid) const;

    util::Expected<void> set(uint64_t rid, const std::string& key, util::Json value);
    util::Expected<std::optional<util::Json>> get(uint64_t rid, const std::string& key) const;
    util::Expected<bool> remove(uint64_t rid, const std::string& key);
    util::Expected<void> clear(uint64_t rid);
    util::Expected<void> reset(uint64_t rid);
    util::Expected<util::Json> contents(uint64_t rid) const;
    util::Expected<void> reload(uint64_t rid);
    util::Expected<void> save(uint64_t rid);

private:
    struct Entry {
        std::filesystem::path file;
        bool auto_save = true;
        util::Json defaults = util::Json::object();
        mutable std::mutex mu;  // the contents, and the file while it is written
        util::Json data = util::Json::object();
    };
    // An open store; entries are never removed, so the pointer stays good.
    util::Expected<Entry*> entry(uint64_t rid) const;
    util::Expected<void> changed(Entry& e);
    static util::Expected<void> write(const Entry& e);
    static util::Expected<util::Json> read(const std::filesystem::path& file);

    std::filesystem::path root_;
    mutable std::mutex mu_;  // the two maps only, never held over a file
    uint64_t next_ = 1;
    std::map<uint64_t, std::unique_ptr<Entry>> open_;
    std::map<std::string, uint64_t> by_path_;  // keyed by the path made plain
};

struct StoreState {
    static constexpr const char* kStateName = "vantorel::plugins::store::StoreState";
    std::shared_ptr<Stores> stores;
};

// The fourteen commands, each an adapter over Stores.
ipc::Answer load(ipc::Request& req);
ipc::Answer get_store(ipc::Request& req);
ipc::Answer set(ipc::Request& req);
ipc::Answer get(ipc::Request& req);
ipc::Answer has(ipc::Request& req);
ipc::Answer remove(ipc::Request& req);
ipc::Answer clear(ipc::Request& req);
ipc::Answer reset(ipc::Request& req);
ipc::Answer keys(ipc::Request& req);
ipc::Answer values(ipc::Request& req);
ipc::Answer entries(ipc::Request& req);
ipc::Answer length(ipc::Request& req);
ipc::Answer reload(ipc::Request& req);
ipc::Answer save(ipc::Request& req);

}  // namespace vantorel::plugins::store
