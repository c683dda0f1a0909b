#pragma once
// Attachment files: pasted images and dropped files written under a private
// folder per workstream, and the in-memory staging store's operations.
#include "ipc/decode.hpp"
#include "mcp/attachment_store.hpp"
#include "util/expected.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::agents::attachments {

namespace fs = std::filesystem;

inline constexpr const char* kRoot = "/tmp/va";
inline constexpr std::size_t kMaxBytes = 50u * 1024 * 1024;

// Workstream ids name folders: letters, digits, '_' and '-', 1 to 64 of them.
bool valid_workstream_id(std::string_view id);
// `root` joined with the first 8 characters of the id.
fs::path attachments_dir(const fs::path& root, std::string_view workstream_id);
// The extension of a file name: after its last ".", or the whole name.
std::string extension_of(std::string_view name);
// 8 hex digits of a fresh UUID, ".", the extension of `name`.
std::string short_filename(std::string_view name);

// Standard Base64 with padding, canonical only; the error describes the fault.
util::Expected<std::string> decode_base64_strict(std::string_view text);

enum class Kind { ClipboardImage, DroppedFile };
// Writes the decoded bytes into the workstream's folder as a new file (0600,
// never over another); answers its full path. `name` is the extension for a
// clipboard image and the file name for a dropped file.
util::Expected<std::string> save_attachment(const fs::path& root, std::string_view workstream_id,
                                            std::string_view data, std::string_view name, Kind kind);
// Removes the workstream's folder and everything in it, when there is one.
util::Expected<void> cleanup_attachments(const fs::path& root, std::string_view workstream_id);

util::Json to_json(const mcp::StoredAttachment& a);

}  // namespace vantorel::agents::attachments

namespace vantorel::ipc {

// An object with path, mimeType and isImage (other keys ignored), or an
// array of exactly those three values in that order.
template <>
struct Decode<mcp::StoredAttachment> {
    static util::Expected<mcp::StoredAttachment> from(const Json& v);
};

}  // namespace vantorel::ipc
