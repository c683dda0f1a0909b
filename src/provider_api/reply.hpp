#pragma once
// Strict reading of the providers' list replies, shared by the key check
// and the model lists.
#include "net/http.hpp"
#include "provider_api/messages.hpp"
#include "provider_api/provider_api.hpp"
#include "util/strict_json.hpp"

#include <string>
#include <vector>

namespace vantorel::provider_api {

net::Client client(const Settings& s);

// The items of the array `list_key` of a JSON object, each read by
// `read_item` (nothing: unreadable). A missing optional list reads as empty.
// The error describes why the reply could not be used.
template <class ReadItem>
auto read_list_text(std::string_view text, const char* list_key, bool list_required, ReadItem read_item)
    -> util::Expected<std::vector<typename decltype(read_item(std::declval<util::strict_json::ObjectReader&>()))::value_type>> {
    using Item = typename decltype(read_item(std::declval<util::strict_json::ObjectReader&>()))::value_type;
    auto doc = util::strict_json::parse(text);
    if (!doc) return util::err(msg::kNotJson);
    util::strict_json::ObjectReader top(*doc);
    const util::Json* list = top.array(list_key);
    if (!top.usable() || (list_required && !list)) return util::err(msg::kWrongShape);
    std::vector<Item> items;
    if (!list) return items;
    for (const auto& element : *list) {
        util::strict_json::ObjectReader r(element);
        auto item = read_item(r);
        if (!item || !r.usable()) return util::err(msg::kWrongShape);
        items.push_back(std::move(*item));
    }
    return items;
}

template <class ReadItem>
auto read_list(const net::Response& reply, const char* list_key, bool list_required, ReadItem read_item) {
    using Result = decltype(read_list_text(reply.body, list_key, list_required, read_item));
    if (reply.body_error) return Result(util::err(*reply.body_error));
    return read_list_text(reply.body, list_key, list_required, read_item);
}

}  // namespace vantorel::provider_api
