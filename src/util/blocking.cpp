#include "util/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace vantorel::util {

boost::asio::any_io_executor blocking_executor() {
    // Enough threads that a few long walks or stuck peers leave room for the rest.
    static auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
    return pool->get_executor();
}

}  // namespace vantorel::util
