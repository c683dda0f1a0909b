#pragma once
#include "util/locks.hpp"

#include <map>
#include <string>
#include <vector>

namespace vantorel::mcp {

struct StoredAttachment {
    std::string path;
    std::string mime_type;
    bool is_image = false;
};

// Workstream id -> attachments staged for its next prompt.
struct AttachmentStore {
    static constexpr const char* kStateName = "vantorel::mcp::AttachmentStore";
    util::AsyncMutex<std::map<std::string, std::vector<StoredAttachment>>> staged;
};

}  // namespace vantorel::mcp
