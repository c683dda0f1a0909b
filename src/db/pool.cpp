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

util::Expected<bool> Pool::roll_back_open_transaction() {
    auto guard = conn_.lock();
    if (!guard) return std::move(guard).take_error();
    if (!(**guard).in_transaction()) return false;
    if (auto r = (**guard).exec_script("ROLLBACK"); !r) return std::move(r).take_error();
    return true;
}

}  // namespace vantorel::db
