#pragma once
#include "util/locks.hpp"

#include <map>
#include <memory>
#include <string>

namespace vantorel::pty {

class PtySession;

// Session id -> pseudo-terminal session.
struct PtyManager {
    static constexpr const char* kStateName = "vantorel::pty::PtyManager";
    util::AsyncMutex<std::map<std::string, std::shared_ptr<PtySession>>> sessions;
};

}  // namespace vantorel::pty
