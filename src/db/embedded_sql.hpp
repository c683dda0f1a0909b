#pragma once
// The migration scripts of src/migrations/, compiled in byte for byte by
// cmake/embed_sql.cmake, sorted by file name.
#include <span>
#include <string_view>

namespace vantorel::db {

struct EmbeddedSql {
    std::string_view file_name;  // "0001_initial_schema.sql"
    std::string_view text;
};

std::span<const EmbeddedSql> embedded_migration_sql();

}  // namespace vantorel::db
