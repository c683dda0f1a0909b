#include "plugins/store.hpp"

#include "fixtures/deadline.hpp"
#include "fixtures/temp_dir.hpp"
#include "plugins/atomic_file.hpp"
#include "plugins/router.hpp"
#include "runtime/app.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace vantorel::plugins::store {
namespace {

using util::Json;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = std::make_shared<runtime::App>(1);
        ASSERT_TRUE(app_->state().manage(std::make_shared<StoreState>(StoreState{std::make_shared<Stores>(dir_ / "stores")})));
    }
    void TearDown() override { app_->join(); }

    ipc::Reply call(ipc::SyncFn fn, Json payload) {
        ipc::Request req(ipc::Call{"plugin:store|x", std::move(payload), {}, app_, {}});
        auto r = fn(req);
        if (!r) return {false, nullptr, r.error()};
        return {true, std::move(*r), ""};
    }
    uint64_t open(const std::string& path, Json options = Json::object()) {
        auto r = call(&load, {{"path", path}, {"options", std::move(options)}});
        EXPECT_TRUE(r.ok) << r.error;
        return r.value.get<uint64_t>();
    }

    testing::TempDir dir_;
    runtime::AppHandle app_;
};

TEST_F(StoreTest, RoundTripOfEveryCommand) {
    auto rid = open("settings.json", {{"defaults", {{"theme", "dark"}}}});
    EXPECT_EQ(call(&get_store, {{"path", "settings.json"}}).value, rid);
    EXPECT_TRUE(call(&get_store, {{"path", "other.json"}}).value.is_null());
    EXPECT_EQ(open("settings.json"), rid) << "a second load answers the open store";

    ASSERT_TRUE(call(&set, {{"rid", rid}, {"key", "width"}, {"value", 1400}}).ok);
    ASSERT_TRUE(call(&set, {{"rid", rid}, {"key", "nothing"}, {"value", nullptr}}).ok);
    EXPECT_EQ(call(&get, {{"rid", rid}, {"key", "width"}}).value, Json::array({1400, true}));
    EXPECT_EQ(call(&get, {{"rid", rid}, {"key", "nothing"}}).value, Json::array({nullptr, true}));
    EXPECT_EQ(call(&get, {{"rid", rid}, {"key", "missing"}}).value, Json::array({nullptr, false}));
    EXPECT_EQ(call(&has, {{"rid", rid}, {"key", "theme"}}).value, true);
    EXPECT_EQ(call(&length, {{"rid", rid}}).value, 3);
    EXPECT_EQ(call(&keys, {{"rid", rid}}).value, Json::array({"theme", "width", "nothing"}));
    EXPECT_EQ(call(&values, {{"rid", rid}}).value, Json::array({"dark", 1400, nullptr}));
    EXPECT_EQ(call(&entries, {{"rid", rid}}).value.at(1), Json::array({"width", 1400}));
    EXPECT_EQ(call(&remove, {{"rid", rid}, {"key", "nothing"}}).value, true);
    EXPECT_EQ(call(&remove, {{"rid", rid}, {"key", "nothing"}}).value, false);

    // Written through: a fresh set of stores reads the same contents.
    Stores fresh(dir_ / "stores");
    auto again = fresh.load("settings.json", std::nullopt, true);
    ASSERT_TRUE(again);
    EXPECT_EQ(fresh.contents(*again)->dump(), R"({"theme":"dark","width":1400})");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "stores" / "settings.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(call(&clear, {{"rid", rid}}).ok);
    EXPECT_EQ(call(&length, {{"rid", rid}}).value, 0);
    ASSERT_TRUE(call(&reset, {{"rid", rid}}).ok);
    EXPECT_EQ(call(&keys, {{"rid", rid}}).value, Json::array({"theme"}));
    EXPECT_EQ(call(&length, {{"rid", 999}}).error, "No store is open under id 999");
}

TEST_F(StoreTest, WithoutAutoSaveOnlySaveWritesAndReloadRereads) {
    auto rid = open("manual.json", {{"autoSave", false}});
    ASSERT_TRUE(call(&set, {{"rid", rid}, {"key", "a"}, {"value", 1}}).ok);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "stores" / "manual.json"));
    ASSERT_TRUE(call(&save, {{"rid", rid}}).ok);
    EXPECT_EQ(dir_.read_file("stores/manual.json").find("\"a\": 1") != std::string::npos, true);
    ASSERT_TRUE(write_file_atomic(dir_ / "stores" / "manual.json", R"({"b":2})", 0600));
    ASSERT_TRUE(call(&reload, {{"rid", rid}}).ok);
    EXPECT_EQ(call(&keys, {{"rid", rid}}).value, Json::array({"b"}));
}

TEST_F(StoreTest, PathsThatLeaveTheFolderAreRefused) {
    for (std::string bad : {"/etc/passwd", "../escape.json", "a/../../b.json", "", "./x.json", "dir/"}) {
        auto r = call(&load, {{"path", bad}});
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_NE(r.error.find("must be a plain relative name"), std::string::npos) << bad;
    }
    EXPECT_TRUE(call(&load, {{"path", "nested/ok.json"}}).ok);
}

TEST_F(StoreTest, AFileThatIsNotAnObjectIsRefusedAndKept) {
    dir_.write_file("stores/broken.json", "[1, 2");
    auto r = call(&load, {{"path", "broken.json"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("holds no JSON object"), std::string::npos);
    EXPECT_EQ(dir_.read_file("stores/broken.json"), "[1, 2");
}

TEST_F(StoreTest, AFifoOrADeviceAsAStoreFileHeldTheLoadForEver) {
    for (auto kind : testing::TempDir::kHostileKinds) {
        const auto file = dir_.plant(kind, "stores/hostile.json");
        auto r = testing::answer_within(std::chrono::seconds(30), [this] {
            return call(&load, {{"path", "hostile.json"}});
        });
        ASSERT_TRUE(r) << testing::TempDir::hostile_name(kind) << " held the load";
        EXPECT_FALSE(r->ok);
        EXPECT_TRUE(r->error.starts_with("Could not read store file " + file.string() + ": ")) << r->error;
    }
}

// A pid no process has: a child's, once it has ended and been reaped.
long ended_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<long>(child);
}

// What a save cut short (a crash, a kill) left beside its file goes when
// that file is next loaded: only a temporary of the program's own save, by
// this process or by one that no longer runs, only regular files. A file
// the user keeps beside it stays, whatever its name looks like, and so
// does what an earlier version's save may have left (`<name>.` and six
// characters), which a user's backup can be named too.
TEST(AtomicWrite, InterruptedSavesLeftTheirTemporariesForEver) {
    testing::TempDir dir;
    const auto target = dir / "t.json";
    ASSERT_TRUE(write_file_atomic(target, "{}", 0600));
    const auto ours = temporary_prefix("t.json", static_cast<long>(::getpid()));
    const auto ended = temporary_prefix("t.json", ended_pid());
    const auto running = temporary_prefix("t.json", 1);
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {ours + "Ab12Cd", true},     {ended + "zzzzzz", true},   {running + "Ab12Cd", false},
        {ours + "Ab12C", false},     {ours + "Ab12Cd7", false},  {ours + "Ab-2Cd", false},
        {"t.json.backup", false},    {"t.json.before", false},   {"t.json.Ab12Cd", false},
        {"t.json.vantorel-save..Ab12Cd", false},                 {"t.json.vantorel-save.12x.Ab12Cd", false},
        {"u.json.vantorel-save.1.Ab12Cd", false},                {"t.json.tmp", false},
    };
    for (const auto& c : cases) dir.write_file(c.name, std::string(200 * 1024, 'x'), 0600);
    dir.make_dir(ours + "Dir123");
    dir.make_symlink(dir / "t.json.backup", ours + "Link12");
    EXPECT_EQ(remove_stale_temporaries(target), 2u);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir / (ours + "Dir123")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / (ours + "Link12")));
    EXPECT_EQ(dir.read_file("t.json"), "{}");
    EXPECT_EQ(remove_stale_temporaries(dir / "missing" / "t.json"), 0u);
}

// The user's backups beside a store survive its load and reload; the
// temporary a save of ours left goes.
TEST_F(StoreTest, AnInterruptedSaveLeftItsTemporaryForEver) {
    const std::string left = "stores/" + temporary_prefix("settings.json", ended_pid()) + "Qx81Lm";
    const std::vector<std::string> kept{"stores/settings.json.backup", "stores/settings.json.before",
                                        "stores/settings.json.Qx81Lm"};
    dir_.write_file("stores/settings.json", R"({"width": 1400})", 0600);
    dir_.write_file(left, std::string(200 * 1024, '{'), 0600);
    for (const auto& k : kept) dir_.write_file(k, R"({"width": 900})", 0600);
    auto rid = open("settings.json", {{"autoSave", false}});
    EXPECT_FALSE(std::filesystem::exists(dir_ / left)) << "at the load";
    EXPECT_EQ(call(&get, {{"rid", rid}, {"key", "width"}}).value, Json::array({1400, true}));
    const std::string again = "stores/" + temporary_prefix("settings.json", static_cast<long>(::getpid())) + "Rt02Pk";
    dir_.write_file(again, "{", 0600);
    ASSERT_TRUE(call(&reload, {{"rid", rid}}).ok);
    EXPECT_FALSE(std::filesystem::exists(dir_ / again)) << "at a reload";
    ASSERT_TRUE(call(&set, {{"rid", rid}, {"key", "width"}, {"value", 1500}}).ok);
    ASSERT_TRUE(call(&save, {{"rid", rid}}).ok);
    for (const auto& k : kept) EXPECT_EQ(dir_.read_file(k), R"({"width": 900})") << k;
}

// Calls as the page makes them, through the router and its lanes.
struct Pending {
    std::shared_ptr<std::promise<ipc::Reply>> promise = std::make_shared<std::promise<ipc::Reply>>();
    std::future<ipc::Reply> future = promise->get_future();
    bool answered() { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    ipc::Reply reply() {
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {false, nullptr, "no answer"};
        return future.get();
    }
};

TEST_F(StoreTest, AGetOfASmallStoreWaitedBehindTheSaveOfALargeOne) {
    auto post = [this](const std::string& command, Json payload) {
        Pending pending;
        ipc::Call c{"plugin:store|" + command, std::move(payload),
                    ipc::Resolver(command, [p = pending.promise](ipc::Reply r) { p->set_value(std::move(r)); }), app_, {}};
        plugins::handle_plugin_call(c);
        return pending;
    };
    auto large = open("large.json", {{"autoSave", false}});
    auto small = open("small.json");
    Json bulk = Json::array();
    for (int i = 0; i < 120000; ++i) bulk.push_back({{"key", i}, {"text", "a line of the large store"}});
    ASSERT_TRUE(call(&set, {{"rid", large}, {"key", "bulk"}, {"value", std::move(bulk)}}).ok);
    ASSERT_TRUE(call(&set, {{"rid", small}, {"key", "theme"}, {"value", "dark"}}).ok);

    auto saved = post("save", {{"rid", large}});
    // Behind the save in its own store's lane, in the order posted.
    auto set_after = post("set", {{"rid", large}, {"key", "after"}, {"value", 1}});
    auto get_after = post("get", {{"rid", large}, {"key", "after"}});
    // The small store's calls go on while the save runs: each waits for
    // the one before, so three of them answered show they were not held.
    int answered_meanwhile = 0;
    while (answered_meanwhile < 3) {
        auto got = post("get", {{"rid", small}, {"key", "theme"}}).reply();
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.value, Json::array({"dark", true}));
        if (saved.answered()) break;
        ++answered_meanwhile;
    }
    EXPECT_EQ(answered_meanwhile, 3) << "the small store's calls waited for the large store's save";
    auto done = saved.reply();
    EXPECT_TRUE(done.ok) << done.error;
    EXPECT_TRUE(set_after.reply().ok);
    EXPECT_EQ(get_after.reply().value, Json::array({1, true}));
    EXPECT_GT(std::filesystem::file_size(dir_ / "stores" / "large.json"), 4'000'000u);
}

TEST_F(StoreTest, TwoSpellingsOfOnePathAreOneStore) {
    auto rid = open("nested/one.json");
    EXPECT_EQ(open("nested//one.json"), rid);
    EXPECT_EQ(call(&get_store, {{"path", "nested//one.json"}}).value, rid);
}

// A failed replacement leaves the old contents and no temporary beside it.
TEST(AtomicWrite, AFailedRenameKeepsTheOldFileAndLeavesNoTemporary) {
    testing::TempDir dir;
    auto target = dir / "t.json";
    ASSERT_TRUE(write_file_atomic(target, "old", 0600));
    ASSERT_TRUE(write_file_atomic(target, "new", 0600));
    EXPECT_EQ(dir.read_file("t.json"), "new");
    dir.make_dir("blocked/inner");
    auto r = write_file_atomic(dir / "blocked", "x", 0600);
    EXPECT_FALSE(r);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u) << "t.json and blocked only";
    EXPECT_EQ(dir.read_file("t.json"), "new");
}

}  // namespace
}  // namespace vantorel::plugins::store
