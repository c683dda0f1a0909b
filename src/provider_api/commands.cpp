/*
 * Connects the provider commands to cores that block on the network or on a child process. Each
 * coroutine reads its arguments, packs them by value with a copy of the current settings into a
 * closure, and awaits that closure on the blocking pool. The settings are copied before the work
 * is queued, so a later set_settings does not affect a call under way.
 */
#include "provider_api/commands.hpp"

#include "net/http.hpp"
#include "util/blocking.hpp"
#include "provider_api/provider_api.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vantorel::provider_api::commands {

using boost::asio::awaitable;
using ipc::Answer;

namespace {

// The blocking core on the blocking pool; the executor stays free.
awaitable<Answer> off_executor(std::function<Answer()> work) { return util::run_blocking<Answer>(std::move(work)); }

}  // namespace

// A refused key is still a normal answer: JSON with valid false and the reason in error.
awaitable<Answer> validate_api_key(ipc::Request req) {
    VANTOREL_CO_TRY(provider, req.arg<std::string>("provider"));
    VANTOREL_CO_TRY(key, req.arg<std::string>("apiKey"));
    std::function<Answer()> work = [provider, key, s = settings()]() -> Answer {
        return to_json(provider_api::validate_api_key(provider, key, s));
    };
    co_return co_await off_executor(std::move(work));
}

// Only the provider is required here, because what else is needed depends on it. The core decides:
// OpenAI and Anthropic without a key give an error text, while Bedrock falls back to a default
// profile and region.
awaitable<Answer> fetch_provider_models(ipc::Request req) {
    VANTOREL_CO_TRY(provider, req.arg<std::string>("provider"));
    VANTOREL_CO_TRY(key, req.opt_arg<std::string>("apiKey"));
    VANTOREL_CO_TRY(profile, req.opt_text_arg<std::string>("awsProfile"));
    VANTOREL_CO_TRY(region, req.opt_text_arg<std::string>("awsRegion"));
    std::function<Answer()> work = [provider, key, profile, region, s = settings()]() -> Answer {
        return to_json(provider_api::fetch_provider_models(provider, key, profile, region, s));
    };
    co_return co_await off_executor(std::move(work));
}

// Success is a bare list of ids with no error field, so a failure has to travel as the command's
// own error.
awaitable<Answer> list_bedrock_models(ipc::Request req) {
    VANTOREL_CO_TRY(profile, req.text_arg<std::string>("profileName"));
    VANTOREL_CO_TRY(region, req.text_arg<std::string>("region"));
    std::function<Answer()> work = [profile, region, s = settings()]() -> Answer {
        auto ids = provider_api::list_bedrock_models(profile, region, s);
        if (!ids) return std::move(ids).take_error();
        return util::Json(std::move(*ids));
    };
    co_return co_await off_executor(std::move(work));
}

// The request goes unnamed because no argument is read from it.
awaitable<Answer> start_openai_oauth(ipc::Request) {
    std::function<Answer()> work = [s = settings()]() -> Answer { return to_json(provider_api::start_openai_oauth(s)); };
    co_return co_await off_executor(std::move(work));
}

awaitable<Answer> refresh_openai_token(ipc::Request req) {
    VANTOREL_CO_TRY(token, req.arg<std::string>("refreshToken"));
    std::function<Answer()> work = [token, s = settings()]() -> Answer {
        return to_json(provider_api::refresh_openai_token(token, s));
    };
    co_return co_await off_executor(std::move(work));
}

}  // namespace vantorel::provider_api::commands
