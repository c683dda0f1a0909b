#include "db/pool.hpp"

namespace vantorel::db {

util::Expected<ExecResult> Pool::execute(std::string_view sql, const std::vector<Json>& values) {
    auto guard = conn_.lock();
    if (!guard) return std::move(guard).take_error();
    return (**guard).execute(sql, values);
}

util::Expected<Json> Pool::select(std::string_view sql, const std::vector<Json>& values) {
    auto guard = conn_.lock();
    if (!guard) return std::move(guard).take_error();
    return (**guard).select(sql, values);
}

}  // namespace vantorel::db
