#pragma once
#include "processes/error_buffer.hpp"
#include "util/locks.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace vantorel::processes::server {

// The dev-server table.
struct DevServerProcesses {
    static constexpr const char* kStateName = "vantorel::processes::server::DevServerProcesses";

    util::AsyncMutex<std::map<std::string, error_buffer::ErrorBuffer>> buffers;
    // Shared so reader tasks and agent runs keep their own handle.
    std::shared_ptr<std::atomic<bool>> error_monitoring = std::make_shared<std::atomic<bool>>(false);
    util::PoisonMutex<std::map<std::string, int>> pids;  // project id -> process-group id
};

}  // namespace vantorel::processes::server
