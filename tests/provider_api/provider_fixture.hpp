#pragma once
// Provider settings pointed at one loopback server for a test's lifetime.
#include "fixtures/http_server.hpp"
#include "provider_api/provider_api.hpp"

#include <chrono>

namespace vantorel::testing {

class ProviderServer {
public:
    ProviderServer() {
        provider_api::Settings s;
        s.openai_api = s.anthropic_api = s.gemini_api = s.openrouter_api = s.auth_service = server.base_url();
        s.allow_plain_http = true;
        s.key_limit = s.list_limit = s.token_limit = std::chrono::milliseconds(2000);
        settings = s;
        saved_ = provider_api::set_settings(s);
    }
    ~ProviderServer() { provider_api::set_settings(saved_); }
    ProviderServer(const ProviderServer&) = delete;
    ProviderServer& operator=(const ProviderServer&) = delete;

    // Applies changes made to `settings` to what the commands use.
    void apply() { provider_api::set_settings(settings); }

    HttpServer server;
    provider_api::Settings settings;

private:
    provider_api::Settings saved_;
};

}  // namespace vantorel::testing
