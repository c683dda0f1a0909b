#pragma once
// The shared-state registry: at most one object per type, fetched by type.
// Each shared type names itself with a `kStateName` member (its full name),
// which the registry's messages use.
#include "util/expected.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace vantorel::runtime {

class StateRegistry {
public:
    // False when an object of this type is already registered; the caller
    // decides whether that is fatal (start-up treats it so).
    template <class T>
    bool manage(std::shared_ptr<T> object) {
        std::unique_lock l(mu_);
        return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
    }

    template <class T>
    std::shared_ptr<T> try_get() const {
        std::shared_lock l(mu_);
        auto it = objects_.find(std::type_index(typeid(T)));
        if (it == objects_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    static std::string already_managed_message() {
        return fmt::format("state for type '{}' is already being managed", T::kStateName);
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// Start-up registration: a duplicate type ends the process with the message.
template <class T>
void manage_or_die(StateRegistry& registry, std::shared_ptr<T> object);

[[noreturn]] void fatal(std::string_view message);

template <class T>
void manage_or_die(StateRegistry& registry, std::shared_ptr<T> object) {
    if (!registry.manage<T>(std::move(object))) fatal(StateRegistry::already_managed_message<T>());
}

}  // namespace vantorel::runtime
