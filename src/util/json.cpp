#include "util/json.hpp"

#include <algorithm>
#include <vector>

namespace vantorel::util {

Json sort_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(sort_keys(v));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = sort_keys(value.at(k));
    return out;
}

std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vantorel::util
