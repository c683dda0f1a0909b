#pragma once
// What a command body sees of its call: typed argument reading by the
// dispatcher's rules, the injected shared objects, and the app handle.
#include "ipc/call.hpp"
#include "ipc/decode.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

namespace vantorel::ipc {

using Answer = util::Expected<Json>;

std::string missing_key_message(std::string_view command, std::string_view key);
util::Error invalid_args(std::string_view key, std::string_view command, std::string_view message);
util::Error state_not_managed(std::string_view field, std::string_view command);

class Request {
public:
    explicit Request(Call call) : call_(std::move(call)) {}

    const std::string& command() const { return call_.command; }
    const Json& payload() const { return call_.payload; }
    const runtime::AppHandle& app() const { return call_.app; }
    const Origin& origin() const { return call_.origin; }
    Resolver& resolver() { return call_.resolver; }

    // A required parameter: missing, null or ill-typed fails the call.
    template <class T>
    util::Expected<T> arg(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return invalid_args(key, command(), missing_key_message(command(), key));
        auto r = Decode<T>::from(*v);
        if (!r) return invalid_args(key, command(), r.error());
        return r;
    }

    // An optional parameter: none when missing or null.
    template <class T>
    util::Expected<std::optional<T>> opt_arg(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto r = Decode<T>::from(*v);
        if (!r) return invalid_args(key, command(), r.error());
        return std::optional<T>(std::move(*r));
    }

    // A required parameter that becomes a path, an argument or an
    // environment entry: a string (or strings) that must not hold a NUL,
    // which the system would read as its end.
    template <class T>
    util::Expected<T> text_arg(std::string_view key) const {
        auto r = arg<T>(key);
        if (r && holds_nul(*r)) return nul_in(key);
        return r;
    }

    // The same for an optional parameter.
    template <class T>
    util::Expected<std::optional<T>> opt_text_arg(std::string_view key) const {
        auto r = opt_arg<T>(key);
        if (r && *r && holds_nul(**r)) return nul_in(key);
        return r;
    }

    // An injected shared object, fetched by type.
    template <class T>
    util::Expected<std::shared_ptr<T>> state(std::string_view field) const {
        auto p = call_.app ? call_.app->state().try_get<T>() : nullptr;
        if (!p) return state_not_managed(field, command());
        return p;
    }

private:
    static bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }
    static bool holds_nul(const std::vector<std::string>& v) {
        for (const auto& s : v)
            if (holds_nul(s)) return true;
        return false;
    }
    util::Error nul_in(std::string_view key) const;
    const Json* find(std::string_view key) const {
        if (!call_.payload.is_object()) return nullptr;
        auto it = call_.payload.find(std::string(key));
        return it == call_.payload.end() ? nullptr : &*it;
    }
    Call call_;
};

using SyncFn = Answer (*)(Request&);
using AsyncFn = boost::asio::awaitable<Answer> (*)(Request);

}  // namespace vantorel::ipc
