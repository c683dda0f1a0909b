#pragma once
// The SQL plugin's commands for the front end ("plugin:sql|load" and so on)
// and its registration. Every command receives the map of open pools as the
// injected state `dbInstances`.
#include "ipc/request.hpp"
#include "runtime/app.hpp"

#include <boost/asio/awaitable.hpp>

namespace vantorel::plugins::sql {

// load(db) -> db. The first load of the main database in a run applies the
// migration list before the pool appears.
boost::asio::awaitable<ipc::Answer> load(ipc::Request req);

// execute(db, query, values) -> {rowsAffected, lastInsertId}
boost::asio::awaitable<ipc::Answer> execute(ipc::Request req);

// select(db, query, values) -> [row objects keyed by column name]
boost::asio::awaitable<ipc::Answer> select(ipc::Request req);

// close(db?) -> true; without db every open database is closed.
boost::asio::awaitable<ipc::Answer> close(ipc::Request req);

// Registers the map of open pools, holding the application's migration list
// under the main database's connection string.
void register_plugin(runtime::App& app);

}  // namespace vantorel::plugins::sql
