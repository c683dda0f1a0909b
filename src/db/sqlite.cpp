#include "db/sqlite.hpp"

#include "db/messages.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <limits>
#include <optional>
#include <utility>

namespace vantorel::db {

struct Guard {
    Limits limits;
    // While a statement runs: when it must stop, and whether it was stopped
    // for that.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool timed_out = false;
    // Why the authorizer refused the statement being prepared.
    std::string refusal;
    // The guarded settings it sets: judged once it has run, on what SQLite
    // made of the value, as any spelling SQLite takes may hide an unsafe one.
    struct Setting {
        std::string name;    // as written
        std::string value;   // as written
        std::string schema;  // "main" when none is named
    };
    std::vector<Setting> settings;
    // The main database's synchronous level, as it stood after the last
    // statement: SQLite applies that pragma while preparing it.
    std::string synchronous;
    // The tables no trigger or view of the page may touch, and the view the
    // statement being prepared makes (its schema and name), and the tables
    // read while that view is tried.
    std::vector<std::string> protected_tables;
    std::string new_view_schema;
    std::string new_view;
    bool noting_reads = false;
    std::vector<std::string> reads;
};

namespace {

std::string db_error(sqlite3* db, const Guard* guard = nullptr) {
    if (!db) return std::string(msg::kOutOfMemory);
    // Only the confinement's authorizer refuses anything, when prepared
    // (ATTACH, the pragmas, the functions, which SQLite fails with a plain
    // error) or when run (VACUUM).
    if (guard && !guard->refusal.empty()) return guard->refusal;
    if (sqlite3_errcode(db) == SQLITE_AUTH) return std::string(msg::kOwnFileOnly);
    return sqlite3_errmsg(db);
}

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return same_word(value, w); });
}

// SQLite takes the first journal mode whose name the value begins (delete,
// persist, off, truncate, memory, wal), in any letter case: this is its own
// reading, and OFF is one the defensive connection would not apply at all.
bool names_mode(std::string_view value, std::string_view mode) {
    return !value.empty() && value.size() <= mode.size() && same_word(value, mode.substr(0, value.size()));
}

// Why a pragma is refused as it is prepared, or nothing when it may run.
// Reading any pragma is harmless; these settings move files out of the data
// folder, write the schema's cookie, give up the journal or, for the heap
// limits, bind every connection of the process, the program's own included.
std::optional<std::string_view> refused_pragma(std::string_view name, const char* raw_value) {
    if (!raw_value) return std::nullopt;
    const std::string_view value(raw_value);
    if (same_word(name, "temp_store_directory") || same_word(name, "data_store_directory"))
        return msg::kPragmaElsewhere;
    if (same_word(name, "journal_mode") && (names_mode(value, "off") || names_mode(value, "memory")))
        return msg::kPragmaUnsafe;
    if (same_word(name, "schema_version")) return msg::kPragmaUnsafe;
    if (same_word(name, "hard_heap_limit") || same_word(name, "soft_heap_limit")) return msg::kPragmaProcessWide;
    return std::nullopt;
}

// Settings unsafe at some values only, whose many spellings SQLite reads
// its own way (synchronous 7 is OFF, writable_schema 0x1 is on): judged on
// what SQLite made of the value. Only the main database's file counts.
bool guarded_setting(std::string_view name, const char* schema) {
    if (same_word(name, "writable_schema")) return true;
    return same_word(name, "synchronous") && (!schema || same_word(schema, "main"));
}

// What this build of SQLite offers beyond rows that the page never uses:
// fts3_tokenizer hands out and takes tokenizer addresses (two arguments
// register one the caller chose), load_extension loads a library, fts5 takes
// the module's own interface pointer, rtreenode and rtreedepth read a blob
// as an R*Tree node, and dbstat walks the file's raw pages.
bool refused_function(std::string_view name) {
    return one_of(name, {"fts3_tokenizer", "load_extension", "fts5", "rtreenode", "rtreedepth"});
}

int deny(Guard* guard, std::string text) {
    guard->refusal = std::move(text);
    return SQLITE_DENY;
}

bool is_protected(const Guard* guard, const char* table) {
    return table && std::any_of(guard->protected_tables.begin(), guard->protected_tables.end(),
                                [&](const std::string& t) { return same_word(t, table); });
}

// Triggers on the program's tables, and names that would stand in for them
// (a temporary object is found before the main one of the same name).
std::optional<int> authorize_own_tables(Guard* guard, int action, const char* a, const char* b, const char* schema) {
    if (guard->protected_tables.empty()) return std::nullopt;
    switch (action) {
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_TEMP_TRIGGER:
            if (is_protected(guard, b)) return deny(guard, fmt::format(msg::kTriggerRefused, a ? a : "", b));
            return std::nullopt;
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_TEMP_VIEW:
            if (is_protected(guard, a)) return deny(guard, fmt::format(msg::kNameTaken, "CREATE VIEW", a));
            guard->new_view = a ? a : "";
            guard->new_view_schema = schema ? schema : "main";
            return std::nullopt;
        case SQLITE_CREATE_TEMP_TABLE:
            if (is_protected(guard, a)) return deny(guard, fmt::format(msg::kNameTaken, "CREATE TABLE", a));
            return std::nullopt;
        case SQLITE_READ:
            if (guard->noting_reads && a) guard->reads.emplace_back(a);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// VACUUM attaches its work file, so refusing ATTACH refuses it too.
int authorize(void* data, int action, const char* a, const char* b, const char* schema, const char*) {
    auto* guard = static_cast<Guard*>(data);
    if (action == SQLITE_ATTACH) return SQLITE_DENY;
    if (auto own = authorize_own_tables(guard, action, a, b, schema)) return *own;
    if (action == SQLITE_FUNCTION && b && refused_function(b))
        return deny(guard, fmt::format(msg::kFunctionRefused, b));
    // The module's name; every module of the build reads or writes through
    // shadow tables the schema does not have.
    if (action == SQLITE_CREATE_VTABLE) return deny(guard, fmt::format(msg::kVirtualTableRefused, b ? b : ""));
    if (action == SQLITE_READ && a && same_word(a, "dbstat")) return deny(guard, fmt::format(msg::kFunctionRefused, a));
    if (action == SQLITE_PRAGMA && a) {
        if (auto why = refused_pragma(a, b)) return deny(guard, fmt::format(fmt::runtime(*why), a, b));
        if (b && guarded_setting(a, schema)) guard->settings.push_back({a, b, "main"});
    }
    return SQLITE_OK;
}

// Called every kProgressSteps virtual-machine steps of a running statement.
constexpr int kProgressSteps = 1000;
int past_deadline(void* data) {
    auto* guard = static_cast<Guard*>(data);
    if (std::chrono::steady_clock::now() < guard->deadline) return 0;
    guard->timed_out = true;
    return 1;
}

// Arms the time limit for one statement.
class Clock {
public:
    explicit Clock(Guard* guard) : guard_(guard) {
        if (!guard_) return;
        guard_->timed_out = false;
        if (guard_->limits.statement_time.count() > 0)
            guard_->deadline = std::chrono::steady_clock::now() + guard_->limits.statement_time;
    }
    ~Clock() {
        if (guard_) guard_->deadline = std::chrono::steady_clock::time_point::max();
    }
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

private:
    Guard* guard_;
};

std::string sql_text(std::string_view text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        out.push_back(c);
        if (c == quote) out.push_back(quote);
    }
    out.push_back(quote);
    return out;
}

// One pragma of our own on the page's connection: its first column's text.
util::Expected<std::string> run_pragma(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return util::err(std::string(sqlite3_errmsg(db)));
    }
    std::string text;
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        text = p ? p : "";
        while (rc == SQLITE_ROW) rc = sqlite3_step(raw);
    }
    sqlite3_finalize(raw);
    if (rc != SQLITE_DONE) return util::err(std::string(sqlite3_errmsg(db)));
    return text;
}

util::Expected<std::string> read_setting(sqlite3* db, const Guard::Setting& s) {
    return run_pragma(db, fmt::format("PRAGMA {}.{}", sql_text(s.schema, '"'), s.name));
}


// What SQLite makes of a boolean setting's value, read off a flag of the
// same parser that changes nothing of the file (reverse_unordered_selects),
// put back at once.
util::Expected<bool> reads_as_on(sqlite3* db, const std::string& value) {
    VANTOREL_TRY(before, run_pragma(db, "PRAGMA reverse_unordered_selects"));
    auto set = run_pragma(db, "PRAGMA reverse_unordered_selects = " + sql_text(value, '\''));
    auto reading = set ? run_pragma(db, "PRAGMA reverse_unordered_selects") : std::move(set);
    VANTOREL_TRY(back, run_pragma(db, "PRAGMA reverse_unordered_selects = " + before));
    (void)back;
    if (!reading) return std::move(reading).take_error();
    return *reading == "1";
}

util::Error unsafe_setting(const Guard::Setting& s) {
    return util::err(fmt::format(msg::kPragmaUnsafe, s.name, s.value));
}

// The guarded settings a prepared statement sets, each with what it held
// before.
struct Held {
    Guard::Setting setting;
    std::string before;
};

util::Expected<std::vector<Held>> hold_settings(sqlite3* db, Guard* guard) {
    std::vector<Held> held;
    if (!guard) return held;
    // writable_schema is judged before the statement runs, by SQLite's
    // reading of the value.
    const auto settings = std::exchange(guard->settings, {});
    for (const auto& s : settings) {
        if (same_word(s.name, "writable_schema")) {
            VANTOREL_TRY(on, reads_as_on(db, s.value));
            if (!on) continue;
            // The flag is set while the statement is prepared; it was off,
            // as no statement may turn it on.
            auto off = run_pragma(db, "PRAGMA writable_schema = OFF");
            guard->settings.clear();
            if (!off) return util::err(fmt::format(msg::kSettingNotRestored, unsafe_setting(s).message, "OFF", off.error()));
            return unsafe_setting(s);
        }
        held.push_back({s, guard->synchronous});
    }
    guard->settings.clear();
    return held;
}

// After the statement: a setting it left unsafe is put back and the
// statement refused.
util::Expected<void> settle_settings(sqlite3* db, Guard* guard, const std::vector<Held>& held) {
    if (!guard) return {};
    for (const auto& h : held) {
        auto now = read_setting(db, h.setting);
        if (now && *now != "0") {
            guard->synchronous = *now;
            continue;
        }
        auto restored = run_pragma(db, fmt::format("PRAGMA {}.{} = {}", sql_text(h.setting.schema, '"'),
                                                   h.setting.name, sql_text(h.before, '\'')));
        guard->settings.clear();
        if (!restored)
            return util::err(fmt::format(msg::kSettingNotRestored, unsafe_setting(h.setting).message, h.before,
                                         restored.error()));
        return unsafe_setting(h.setting);
    }
    return {};
}

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
    return fmt::format("{} ms", limit.count());
}

// A statement's own text in a message: its first line's worth.
constexpr std::size_t kQuotedStatementBytes = 120;

// The error of a failed step: the time limit's when that stopped it.
util::Error step_error(util::Error error, const Guard* guard, std::string_view sql) {
    if (!guard || !guard->timed_out) return error;
    return util::err(fmt::format(msg::kStatementTimedOut, limit_text(guard->limits.statement_time),
                                 util::truncate_with_ellipsis(util::lossy_utf8(sql), kQuotedStatementBytes)));
}

// The value a parameter takes (1-based): "$NNN" names it, every other form
// takes the value at its own position.
util::Expected<int> value_index(sqlite3_stmt* stmt, int param) {
    const char* name = sqlite3_bind_parameter_name(stmt, param);
    if (!name || name[0] != '$') return param;
    std::string_view digits(name + 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return param;
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1)
        return util::err(fmt::format(msg::kInvalidParameter, name));
    return n;
}

}  // namespace

// --- Statement ---

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), stmt_(std::exchange(o.stmt_, nullptr)), guard_(std::exchange(o.guard_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(o.db_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
        guard_ = std::exchange(o.guard_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

util::Expected<void> Statement::bind_all(const std::vector<Json>& values) {
    const int count = sqlite3_bind_parameter_count(stmt_);
    std::vector<int> targets(static_cast<size_t>(count));
    size_t needed = 0;
    for (int p = 1; p <= count; ++p) {
        auto idx = value_index(stmt_, p);
        if (!idx) return std::move(idx).take_error();
        targets[static_cast<size_t>(p - 1)] = *idx;
        needed = std::max(needed, static_cast<size_t>(*idx));
    }
    if (values.size() != needed)
        return util::err(fmt::format(msg::kParameterCount, needed, values.size()));
    for (int p = 1; p <= count; ++p) {
        auto r = bind(p, values[static_cast<size_t>(targets[static_cast<size_t>(p - 1)] - 1)]);
        if (!r) return r;
    }
    return {};
}

util::Expected<void> Statement::bind(int index, const Json& value) {
    int rc = SQLITE_OK;
    switch (value.type()) {
        case Json::value_t::null:
            rc = sqlite3_bind_null(stmt_, index);
            break;
        case Json::value_t::boolean:
            rc = sqlite3_bind_int64(stmt_, index, value.get<bool>() ? 1 : 0);
            break;
        case Json::value_t::number_integer:
            rc = sqlite3_bind_int64(stmt_, index, value.get<int64_t>());
            break;
        case Json::value_t::number_unsigned: {
            const auto u = value.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return util::err(fmt::format(msg::kParameterTooLarge, index, u));
            rc = sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(u));
            break;
        }
        case Json::value_t::number_float:
            rc = sqlite3_bind_double(stmt_, index, value.get<double>());
            break;
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Json::value_t::array:
        case Json::value_t::object: {
            const std::string s = util::dump(value);
            rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            return util::err(fmt::format(msg::kParameterUnsupported, index));
    }
    if (rc != SQLITE_OK) return util::err(fmt::format(msg::kParameterFailed, index, db_error(db_, guard_)));
    return {};
}

util::Expected<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return util::err(db_error(db_, guard_));
}

Json Statement::row() const {
    Json out = Json::object();
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(stmt_, i);
        Json v;
        switch (sqlite3_column_type(stmt_, i)) {
            case SQLITE_INTEGER:
                v = static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
                break;
            case SQLITE_FLOAT:
                v = sqlite3_column_double(stmt_, i);
                break;
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                v = util::lossy_utf8(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i))));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
                const int len = sqlite3_column_bytes(stmt_, i);
                v = Json::array();
                for (int k = 0; k < len; ++k) v.push_back(p[k]);
                break;
            }
            default:
                v = nullptr;
        }
        out[name ? name : ""] = std::move(v);
    }
    return out;
}

bool Statement::read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }

// --- Connection ---

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), guard_(std::make_unique<Guard>()) {}

Connection::Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)), guard_(std::move(o.guard_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(o.db_, nullptr);
        guard_ = std::move(o.guard_);
    }
    return *this;
}

void Connection::confine_to_own_file() {
    if (!db_) return;
    guard_->synchronous = run_pragma(db_, "PRAGMA main.synchronous").value_or("2");
    sqlite3_set_authorizer(db_, &authorize, guard_.get());
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Also closes what no authorizer sees: writes to sqlite_dbpage and to
    // the shadow tables of virtual tables.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

void Connection::protect_tables(std::vector<std::string> tables) {
    if (guard_) guard_->protected_tables = std::move(tables);
}

void Connection::set_limits(Limits limits) {
    if (!db_) return;
    guard_->limits = limits;
    // randomblob(900000000) and the like are refused before the memory is
    // taken, not once the answer has grown past the cap.
    if (limits.answer_bytes > 0)
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH,
                      static_cast<int>(std::min<std::size_t>(limits.answer_bytes, std::numeric_limits<int>::max())));
    sqlite3_progress_handler(db_, limits.statement_time.count() > 0 ? kProgressSteps : 0, &past_deadline, guard_.get());
}

Connection::~Connection() { sqlite3_close_v2(db_); }

util::Expected<Connection> Connection::open(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                   nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) return util::err(db_error(raw));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // The build lets SQL text register an fts3 tokenizer at any address it
    // names; one bound as a parameter only the confinement refuses.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    if (auto r = conn.exec_script("PRAGMA foreign_keys = ON"); !r) return std::move(r).take_error();
    auto fk = conn.select("PRAGMA foreign_keys");
    if (!fk) return std::move(fk).take_error();
    if (fk->empty() || fk->at(0).at("foreign_keys") != 1)
        return util::err(std::string(msg::kNoForeignKeys));
    return conn;
}

util::Expected<Connection> Connection::open_reader(const std::string& path, bool immutable) {
    std::string name = path;
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX;
    if (immutable) {
        // A URI: the characters it gives a meaning to are escaped.
        name = "file:";
        for (const unsigned char c : path) {
            if (c == '%' || c == '?' || c == '#') name += fmt::format("%{:02X}", c);
            else name += static_cast<char>(c);
        }
        name += "?immutable=1";
        flags |= SQLITE_OPEN_URI;
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) return util::err(db_error(raw));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    if (auto r = conn.exec_script("PRAGMA query_only = ON"); !r) return std::move(r).take_error();
    return conn;
}

util::Expected<void> Connection::exec_script(std::string_view sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = msg ? msg : db_error(db_);
    sqlite3_free(msg);
    return util::err(std::move(text));
}

util::Expected<Statement> Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<size_t>(INT_MAX)) return util::err(std::string(msg::kQueryTooLong));
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (guard_) {
        guard_->refusal.clear();
        guard_->settings.clear();
        guard_->new_view.clear();
    }
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    Statement stmt(db_, raw, guard_.get());
    if (rc != SQLITE_OK) return util::err(db_error(db_, guard_.get()));
    if (!raw) return util::err(std::string(msg::kNoStatement));
    const char* end = sql.data() + sql.size();
    if (tail && tail < end) {
        sqlite3_stmt* next = nullptr;
        const int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
        sqlite3_finalize(next);
        if (rc2 != SQLITE_OK || next) return util::err(std::string(msg::kOneStatement));
    }
    return stmt;
}

util::Expected<void> Connection::run_to_end(Statement& stmt, std::string_view sql,
                                            const std::function<util::Expected<void>(const Statement&)>& on_row) {
    VANTOREL_TRY(held, hold_settings(db_, guard_.get()));
    auto ran = [&]() -> util::Expected<void> {
        Clock clock(guard_.get());
        for (;;) {
            auto more = stmt.step();
            if (!more) return step_error(std::move(more).take_error(), guard_.get(), sql);
            if (!*more) return {};
            if (auto taken = on_row(stmt); !taken) return taken;
        }
    }();
    if (auto settled = settle_settings(db_, guard_.get(), held); !settled) return settled;
    if (ran) return check_new_view();
    return ran;
}

util::Expected<void> Connection::check_new_view() {
    if (!guard_ || guard_->new_view.empty() || guard_->protected_tables.empty()) return {};
    const std::string view = std::exchange(guard_->new_view, {});
    const std::string name = sql_text(guard_->new_view_schema, '"') + "." + sql_text(view, '"');
    // Trying the view reads, through every view it names, the tables under it.
    guard_->reads.clear();
    guard_->noting_reads = true;
    sqlite3_stmt* raw = nullptr;
    (void)sqlite3_prepare_v2(db_, ("SELECT * FROM " + name).c_str(), -1, &raw, nullptr);
    sqlite3_finalize(raw);
    guard_->noting_reads = false;
    const auto reads = std::exchange(guard_->reads, {});
    auto own = std::find_if(reads.begin(), reads.end(), [&](const std::string& t) { return is_protected(guard_.get(), t.c_str()); });
    if (own == reads.end()) return {};
    auto dropped = run_pragma(db_, "DROP VIEW " + name);
    const std::string refused = fmt::format(msg::kViewRefused, view, *own);
    if (!dropped) return util::err(fmt::format(msg::kViewNotDropped, refused, dropped.error()));
    return util::err(refused);
}

util::Expected<ExecResult> Connection::execute(std::string_view sql, const std::vector<Json>& values) {
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto b = stmt->bind_all(values); !b) return std::move(b).take_error();
    const auto total_before = sqlite3_total_changes64(db_);
    if (auto ran = run_to_end(*stmt, sql, [](const Statement&) { return util::Expected<void>(); }); !ran)
        return std::move(ran).take_error();
    ExecResult out;
    // sqlite3_changes64 keeps the count of the last INSERT/UPDATE/DELETE, so
    // a statement that changed nothing (DDL, a SELECT) must not report it.
    const bool changed = sqlite3_total_changes64(db_) != total_before;
    out.rows_affected = changed ? static_cast<uint64_t>(sqlite3_changes64(db_)) : 0;
    out.last_insert_id = static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
    return out;
}

util::Expected<Json> Connection::select(std::string_view sql, const std::vector<Json>& values) {
    auto stmt = prepare(sql);
    if (!stmt) return std::move(stmt).take_error();
    if (auto b = stmt->bind_all(values); !b) return std::move(b).take_error();
    Json rows = Json::array();
    const std::size_t cap = guard_ ? guard_->limits.answer_bytes : 0;
    std::size_t size = 2;  // the brackets
    auto ran = run_to_end(*stmt, sql, [&](const Statement& st) -> util::Expected<void> {
        rows.push_back(st.row());
        size += util::dump_size(rows.back()) + (rows.size() > 1 ? 1 : 0);
        // Refused as soon as it is too large, before the rest is read.
        if (cap && size > cap) return util::err(fmt::format(msg::kAnswerTooLarge, cap));
        return {};
    });
    if (!ran) return std::move(ran).take_error();
    return rows;
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::string Connection::error_message() const { return db_error(db_); }

}  // namespace vantorel::db
