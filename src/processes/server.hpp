#pragma once
#include "processes/error_buffer.hpp"
#include "util/locks.hpp"

#include <atomic>
#include <map>
#include <string>

namespace vantorel::processes::server {

// The dev-server table.
struct DevServerProcesses {
    static constexpr const char* kStateName = "vantorel::processes::server::DevServerProcesses";

    util::AsyncMutex<std::map<std::string, error_buffer::ErrorBuffer>> buffers;
    std::atomic<bool> error_monitoring{false};
    util::PoisonMutex<std::map<std::string, int>> pids;  // project id -> process-group id
};

}  // namespace vantorel::processes::server
