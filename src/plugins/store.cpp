/*
 * Keeps JSON objects in memory, each backed by a file below one root folder, and serves them to
 * request handlers. A load checks and normalises the relative path, lays the file's keys over the
 * defaults and gives out a numeric id; later calls carry that id, resolve it to an entry and work
 * under the entry's own lock. With auto-save on, edits reach the disk before the call returns;
 * otherwise they wait for an explicit save. The lock on the lookup maps is released before an
 * entry's lock is taken, so the two are not held together.
 */
#include "plugins/store.hpp"

#include "plugins/atomic_file.hpp"
#include "plugins/messages.hpp"
#include "util/outside_file.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace vantorel::plugins::store {

namespace {

constexpr size_t kMaxFile = 32 * 1024 * 1024;

// Relative, no "..", no empty or "." parts: the file stays in the folder.
bool plain_relative(const std::string& path) {
    // A NUL would cut the path short where it is handed to the system as a C string, so the name
    // checked and the file opened would differ.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    std::filesystem::path p(path);
    if (p.is_absolute()) return false;
    for (const auto& part : p) {
        // Iteration merges doubled slashes, so "a//b.json" gives "a" and "b.json" and passes.
        // "a/../b" is refused for its middle part, and "a/" for the empty part after the slash.
        auto s = part.string();
        if (s.empty() || s == "." || s == "..") return false;
    }
    return path.back() != '/';
}

}  // namespace

// A missing file reads as an empty object, so a new store can be opened before anything is saved.
// An unreadable or malformed file is an error instead, because treating it as empty would let the
// next save replace it.
util::Expected<util::Json> Stores::read(const std::filesystem::path& file) {
    auto text = util::read_outside_file_if_present(file, kMaxFile);
    if (!text) return util::err(fmt::format(msg::kStoreUnreadable, file.string(), text.error()));
    if (!*text) return util::Json::object();
    auto data = util::parse_outside(**text);
    if (data.is_discarded() || !data.is_object())
        return util::err(fmt::format(msg::kStoreBadFile, file.string(), "not a JSON object"));
    return data;
}

// The caller holds the entry's lock, so the data cannot change while it is turned into text. The
// whole object is rewritten each time.
util::Expected<void> Stores::write(const Entry& e) {
    if (auto dir = util::ensure_private_dir(e.file.parent_path()); !dir) return dir;
    return write_file_atomic(e.file, e.data.dump(2), 0600);
}

namespace {

// "a//b.json" and "a/b.json" are one file, so one store.
std::string plain_key(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

// When the path is already open, its id is returned and the defaults and auto_save passed here are
// ignored; the first load decides both.
util::Expected<uint64_t> Stores::load(const std::string& path, std::optional<util::Json> defaults, bool auto_save) {
    if (!plain_relative(path)) return util::err(fmt::format(msg::kStoreBadPath, path));
    const std::string key = plain_key(path);
    if (auto rid = find(key)) return *rid;
    // Read with no lock held: a large file holds no other store's calls.
    auto e = std::make_unique<Entry>();
    e->file = root_ / key;
    e->auto_save = auto_save;
    if (defaults && defaults->is_object()) e->defaults = std::move(*defaults);
    // Calls naming one file run one at a time, so a temporary found now is one a save left when it was cut short.
    remove_stale_temporaries(e->file);
    VANTOREL_TRY(data, read(e->file));
    // The file wins over the defaults, key by key at the top level only: defaults {"a":1,"b":2}
    // with a file {"b":5} give {"a":1,"b":5}. A nested object from the file replaces the default
    // one whole.
    e->data = e->defaults;
    for (auto& [k, v] : data.items()) e->data[k] = std::move(v);
    std::lock_guard lock(mu_);
    // The maps are looked at again because the lock was free during the read. If the key has
    // appeared meanwhile, the entry built here is dropped and the earlier id returned.
    if (auto it = by_path_.find(key); it != by_path_.end()) return it->second;
    uint64_t rid = next_++;
    open_.emplace(rid, std::move(e));
    by_path_.emplace(key, rid);
    return rid;
}

// A path that fails the check gives the same answer as one that is not open.
std::optional<uint64_t> Stores::find(const std::string& path) const {
    if (!plain_relative(path)) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = by_path_.find(plain_key(path));
    if (it == by_path_.end()) return std::nullopt;
    return it->second;
}

// Works out the location from the path alone, so the store need not be open nor the file exist.
std::optional<std::filesystem::path> Stores::file_of(const std::string& path) const {
    if (!plain_relative(path)) return std::nullopt;
    return root_ / plain_key(path);
}

std::optional<std::filesystem::path> Stores::file_of(uint64_t rid) const {
    auto e = entry(rid);
    if (!e) return std::nullopt;
    // Read without the entry's lock: the path is set before the entry is published and does not
    // change afterwards.
    return (*e)->file;
}

// The lock on the maps ends with this call, so callers go on to lock the entry without holding
// both.
util::Expected<Stores::Entry*> Stores::entry(uint64_t rid) const {
    std::lock_guard lock(mu_);
    auto it = open_.find(rid);
    if (it == open_.end()) return util::err(fmt::format(msg::kStoreNoResource, rid));
    return it->second.get();
}

// The caller must hold the entry's lock, as write reads its data.
util::Expected<void> Stores::changed(Entry& e) {
    if (!e.auto_save) return {};
    return write(e);
}

util::Expected<void> Stores::set(uint64_t rid, const std::string& key, util::Json value) {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    // Memory changes before the file does. If the write then fails, the caller gets the error but
    // the new value stays, and the next successful save includes it.
    e->data[key] = std::move(value);
    return changed(*e);
}

util::Expected<std::optional<util::Json>> Stores::get(uint64_t rid, const std::string& key) const {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    auto it = e->data.find(key);
    if (it == e->data.end()) return std::optional<util::Json>{};
    return std::optional<util::Json>(*it);
}

util::Expected<bool> Stores::remove(uint64_t rid, const std::string& key) {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    bool had = e->data.erase(key) > 0;
    // Removing an absent key changes nothing, so the file is not rewritten.
    if (had)
        if (auto r = changed(*e); !r) return std::move(r).take_error();
    return had;
}

util::Expected<void> Stores::clear(uint64_t rid) {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    // Leaves the store empty even when it has defaults; reset is the call that brings those back.
    e->data = util::Json::object();
    return changed(*e);
}

util::Expected<void> Stores::reset(uint64_t rid) {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    e->data = e->defaults;
    return changed(*e);
}

util::Expected<util::Json> Stores::contents(uint64_t rid) const {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    return e->data;
}

util::Expected<void> Stores::reload(uint64_t rid) {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    // Every write of this store happens under the lock held here, so no temporary of its own save
    // in progress can be taken for a stale one.
    remove_stale_temporaries(e->file);
    // Read into a local first, so a failed read leaves the contents as they were. On success the
    // file's object replaces them outright: unsaved edits go, and defaults are not laid under it
    // as in load.
    VANTOREL_TRY(data, read(e->file));
    e->data = std::move(data);
    return {};
}

util::Expected<void> Stores::save(uint64_t rid) {
    VANTOREL_TRY(e, entry(rid));
    std::lock_guard lock(e->mu);
    // Writes whatever auto_save says, and whether or not anything has changed.
    return write(*e);
}

// ---- commands ---------------------------------------------------------------

namespace {

util::Expected<std::shared_ptr<Stores>> stores_of(const ipc::Request& req) {
    VANTOREL_TRY(state, req.state<StoreState>("store"));
    return state->stores;
}

struct Target {
    std::shared_ptr<Stores> stores;
    uint64_t rid;
};

util::Expected<Target> target(const ipc::Request& req) {
    VANTOREL_TRY(stores, stores_of(req));
    VANTOREL_TRY(rid, req.arg<uint64_t>("rid"));
    return Target{std::move(stores), rid};
}

ipc::Answer done(util::Expected<void> r) {
    if (!r) return std::move(r).take_error();
    return util::Json(nullptr);
}

// The contents as keys, values or [key, value] pairs.
template <class Pick>
ipc::Answer listing(ipc::Request& req, Pick pick) {
    VANTOREL_TRY(t, target(req));
    // contents returns a copy, so the list shows one moment and the store's lock is not held while
    // it is built.
    VANTOREL_TRY(data, t.stores->contents(t.rid));
    util::Json out = util::Json::array();
    for (auto& [k, v] : data.items()) out.push_back(pick(k, v));
    return out;
}

}  // namespace

ipc::Answer load(ipc::Request& req) {
    VANTOREL_TRY(stores, stores_of(req));
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    std::optional<util::Json> defaults;
    bool auto_save = true;
    const auto& p = req.payload();
    // Options of the wrong type are passed over, not refused: a non-boolean autoSave leaves saving
    // on, and Stores::load drops defaults that are not an object.
    if (p.contains("options") && p.at("options").is_object()) {
        const auto& o = p.at("options");
        if (o.contains("defaults")) defaults = o.at("defaults");
        if (o.contains("autoSave") && o.at("autoSave").is_boolean()) auto_save = o.at("autoSave").get<bool>();
    }
    VANTOREL_TRY(rid, stores->load(path, std::move(defaults), auto_save));
    return util::Json(rid);
}

// Does not open anything; a path that is not open, or is not acceptable, answers null.
ipc::Answer get_store(ipc::Request& req) {
    VANTOREL_TRY(stores, stores_of(req));
    VANTOREL_TRY(path, req.text_arg<std::string>("path"));
    auto rid = stores->find(path);
    return rid ? util::Json(*rid) : util::Json(nullptr);
}

ipc::Answer set(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    VANTOREL_TRY(key, req.arg<std::string>("key"));
    const auto& p = req.payload();
    // A request without a value stores null, so the key exists afterwards.
    util::Json value = p.contains("value") ? p.at("value") : util::Json(nullptr);
    return done(t.stores->set(t.rid, key, std::move(value)));
}

// [value, exists]: a stored null and a missing key stay apart.
ipc::Answer get(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    VANTOREL_TRY(key, req.arg<std::string>("key"));
    VANTOREL_TRY(value, t.stores->get(t.rid, key));
    return util::Json::array({value ? *value : util::Json(nullptr), value.has_value()});
}

ipc::Answer has(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    VANTOREL_TRY(key, req.arg<std::string>("key"));
    VANTOREL_TRY(value, t.stores->get(t.rid, key));
    // A stored null counts as present.
    return util::Json(value.has_value());
}

ipc::Answer remove(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    VANTOREL_TRY(key, req.arg<std::string>("key"));
    VANTOREL_TRY(had, t.stores->remove(t.rid, key));
    return util::Json(had);
}

ipc::Answer clear(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    return done(t.stores->clear(t.rid));
}

ipc::Answer reset(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    return done(t.stores->reset(t.rid));
}

ipc::Answer keys(ipc::Request& req) {
    return listing(req, [](const std::string& k, const util::Json&) { return util::Json(k); });
}

ipc::Answer values(ipc::Request& req) {
    return listing(req, [](const std::string&, const util::Json& v) { return v; });
}

ipc::Answer entries(ipc::Request& req) {
    return listing(req, [](const std::string& k, const util::Json& v) { return util::Json::array({k, v}); });
}

ipc::Answer length(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    VANTOREL_TRY(data, t.stores->contents(t.rid));
    // Counts top-level keys; a nested object is one.
    return util::Json(data.size());
}

ipc::Answer reload(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    return done(t.stores->reload(t.rid));
}

ipc::Answer save(ipc::Request& req) {
    VANTOREL_TRY(t, target(req));
    return done(t.stores->save(t.rid));
}

}  // namespace vantorel::plugins::store
