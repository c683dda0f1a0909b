#pragma once
// The provider commands: thin adapters that read the call's arguments and
// run the typed cores off the executor.
#include "ipc/request.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::provider_api::commands {

boost::asio::awaitable<ipc::Answer> validate_api_key(ipc::Request req);
boost::asio::awaitable<ipc::Answer> fetch_provider_models(ipc::Request req);
boost::asio::awaitable<ipc::Answer> list_bedrock_models(ipc::Request req);
boost::asio::awaitable<ipc::Answer> start_openai_oauth(ipc::Request req);
boost::asio::awaitable<ipc::Answer> refresh_openai_token(ipc::Request req);

}  // namespace vantorel::provider_api::commands
