#include "git/name_listing.hpp"

#include <fmt/format.h>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::git::merge {

boost::asio::awaitable<Listed> listed(GitRunner& git, const std::string& checkout, std::vector<std::string> rest) {
    std::vector<std::string> args{"-C", checkout};
    args.insert(args.end(), rest.begin(), rest.end());
    GitCall call{std::move(args), std::nullopt, true};
    auto r = co_await git.run(std::move(call));
    Listed out;
    if (!r) {
        out.started = false;
        out.why = r.error();
        co_return out;
    }
    if (!r->ok()) {
        out.why = r->err_trimmed();
        if (out.why.empty()) out.why = fmt::format("git exited with status {}", r->status.code_or_minus_one());
        co_return out;
    }
    for (auto name : split_nul(r->out))
        if (!name.empty()) out.names.emplace_back(name);
    co_return out;
}

std::string some_names(const std::vector<std::string>& names) {
    constexpr size_t kNamed = 10;
    std::string out;
    for (size_t i = 0; i < names.size() && i < kNamed; ++i) out += (i ? ", " : "") + names[i];
    if (names.size() > kNamed) out += fmt::format(fmt::runtime(msg::kAndMore), names.size() - kNamed);
    return out;
}

}  // namespace vantorel::git::merge
