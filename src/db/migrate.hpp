#pragma once
// The ordered migration list of the application database and the migrator
// that brings a database up to its last version.
#include "db/sqlite.hpp"
#include "util/expected.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantorel::db {

enum class MigrationKind { Up, Down };

struct Migration {
    int64_t version = 0;
    std::string description;
    std::string sql;
    MigrationKind kind = MigrationKind::Up;
};

// The migrator's own bookkeeping table. Never rename it: a database written
// by an earlier release would look unmigrated.
inline constexpr const char* kMigrationsTable = "_vantorel_migrations";

// The 22 migrations, versions 1 to 22, texts exactly as shipped.
const std::vector<Migration>& migrations();

// Lower-case hex SHA-256 of the exact SQL text.
std::string checksum(std::string_view sql);

// Validates every recorded migration against `list` first (unknown version,
// changed text, failed row: nothing is applied and the error names the
// version), then applies the missing ones in ascending order, each in its own
// transaction with foreign-key enforcement off around it and a foreign-key
// check before its commit. The first failure rolls that migration back and
// stops; the migrations after it are not tried.
util::Expected<void> migrate(Connection& conn, std::span<const Migration> list);

// The tables a database has once `list` is applied to an empty one (as far
// as it applies there), the migrator's own among them: those the program
// owns.
util::Expected<std::vector<std::string>> tables_of(std::span<const Migration> list);

// Highest recorded version, 0 for a database without migrations.
util::Expected<int64_t> schema_version(Connection& conn);

}  // namespace vantorel::db
