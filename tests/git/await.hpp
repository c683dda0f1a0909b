#pragma once
// Runs one typed git operation to its end on a thread of its own and hands
// back what it returned.
#include "fixtures/plugin_call.hpp"

#include <boost/asio/thread_pool.hpp>

namespace vantorel::testing {

template <class T>
T await(boost::asio::awaitable<T> task) {
    boost::asio::thread_pool pool(1);
    return run_to_end(pool.get_executor(), std::move(task));
}

}  // namespace vantorel::testing
