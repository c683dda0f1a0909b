#pragma once
#include "util/locks.hpp"

#include <map>
#include <string>

namespace vantorel::agents::spawn {

// The agent table: run id -> session id of each headless run.
struct AgentProcesses {
    static constexpr const char* kStateName = "vantorel::agents::spawn::AgentProcesses";
    util::AsyncMutex<std::map<std::string, std::string>> runs;
};

}  // namespace vantorel::agents::spawn
