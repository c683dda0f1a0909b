/*
 * Turns base64 text into an attachment file in a per-workstream folder, removes that folder again,
 * and converts attachment records to and from JSON. Saving checks the id, extension and estimated
 * size before it touches the disk, then opens the root and the workstream's folder as descriptors,
 * decodes the text and creates a randomly named file relative to the folder's descriptor. Saving
 * and cleanup both get the folder from attachments_dir, so they agree on where the files lie. No
 * state is kept between calls.
 */
#include "agents/attachments.hpp"

#include "agents/messages.hpp"
#include "sys/fd.hpp"
#include "util/ids.hpp"
#include "util/io.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel::agents::attachments {

namespace {

constexpr std::size_t kIdPrefix = 8;
constexpr int kNameTries = 8;

// Plain ASCII ranges, so the locale has no say and bytes of non-ASCII characters are refused.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Gives 0 to 63 for the standard alphabet ('A' is 0, 'a' 26, '0' 52) and -1 for the rest,
// including '=' and the URL-safe '-' and '_'.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Reads errno, so call it before anything else can overwrite the failed call's code.
std::string errno_text() { return util::os_error_text(errno); }

// A folder this user owns, reached without following a link.
bool private_folder(const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(); }

// Opens (creating with 0700 when absent) a folder that must be a real folder
// of this user.
util::Expected<sys::Fd> open_private_dir(int at, const std::string& name, const std::string& shown) {
    // An existing entry is no error here; whether it is acceptable is decided after it is opened.
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST)
        return util::err(fmt::format(msg::kAttachDir, errno_text()));
    sys::Fd fd(util::retry_eintr(
        [&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st;
    // fstat looks at the opened descriptor rather than the name, so the folder checked is the very
    // one the caller goes on to use, even if the name is later replaced.
    if (!fd || ::fstat(fd.get(), &st) != 0 || !private_folder(st))
        return util::err(fmt::format(msg::kAttachRootUnsafe, shown));
    return fd;
}

// The parent must already exist and may be reached through links; only the root itself is created
// and held to the private folder rule.
util::Expected<sys::Fd> open_root(const fs::path& root) {
    const auto parent = root.parent_path();
    sys::Fd up(util::retry_eintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!up) return util::err(fmt::format(msg::kAttachDir, errno_text()));
    return open_private_dir(up.get(), root.filename().string(), root.string());
}

}  // namespace

// Neither '/' nor '.' is allowed, so an id cannot name a parent folder or a path below another
// one.
bool valid_workstream_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!alnum(c) && c != '_' && c != '-') return false;
    return true;
}

// An id such as "abcdefgh-1234" gives root/abcdefgh; one of eight characters or fewer is used
// whole. The id is not checked here, so callers run valid_workstream_id first.
fs::path attachments_dir(const fs::path& root, std::string_view workstream_id) {
    return root / std::string(workstream_id.substr(0, kIdPrefix));
}

// "a.tar.gz" gives "gz", a name without a dot comes back whole, and one ending in a dot gives an
// empty string.
std::string extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

std::string short_filename(std::string_view name) { return util::uuid_v4().substr(0, 8) + "." + extension_of(name); }

util::Expected<std::string> decode_base64_strict(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (b64_value(c) >= 0) continue;
        const std::size_t n = text.size();
        // '=' passes only as the last character, or as the one before it when both are '=', and
        // only if the length is a multiple of 4. The decoding loop relies on this: it counts at
        // most two pads, and those in the last group.
        const bool padding = c == '=' && n % 4 == 0 && (i == n - 1 || (i == n - 2 && text[n - 1] == '='));
        if (!padding)
            return util::err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)), i));
    }
    if (text.size() % 4 != 0) return util::err(std::string("Invalid padding"));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Each group of four symbols packs into 24 bits. "QQ==" holds 16 and 16, giving 0x410000: the
    // top byte is 'A' and the rest is zero. "QR==" gives 0x411000, whose leftover 0x1000 makes it
    // fail, naming 'R' at offset 1.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t acc = 0;
        int pads = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            acc <<= 6;
            if (c == '=') ++pads;
            else acc |= static_cast<uint32_t>(b64_value(c));
        }
        out += static_cast<char>((acc >> 16) & 0xFF);
        if (pads < 2) out += static_cast<char>((acc >> 8) & 0xFF);
        if (pads < 1) out += static_cast<char>(acc & 0xFF);
        // Bits under the padding must be zero, or two texts would give one file.
        const uint32_t unused = pads == 2 ? (acc & 0xFFFF) : pads == 1 ? (acc & 0xFF) : 0;
        if (unused != 0)
            return util::err(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(text[i + 3 - pads])),
                                         i + 3 - pads));
    }
    return out;
}

util::Expected<std::string> save_attachment(const fs::path& root, std::string_view workstream_id,
                                            std::string_view data, std::string_view name, Kind kind) {
    if (!valid_workstream_id(workstream_id))
        return util::err(fmt::format(msg::kInvalidWorkstreamId, workstream_id));
    // The clipboard passes a bare type such as "png", which becomes "clipboard.png"; a dropped
    // file passes its name. The extension goes into the new file's name, so the check below keeps
    // separators out of it.
    const std::string ext = extension_of(kind == Kind::ClipboardImage ? fmt::format("clipboard.{}", name) : std::string(name));
    for (char c : ext)
        if (!alnum(c)) return util::err(fmt::format(msg::kInvalidExtension, ext));
    const std::size_t decoded_size = data.size() / 4 * 3;
    // The estimate counts padding as data and can be up to 2 bytes too high, hence the allowance.
    // It turns away oversized text before decoding; the exact size is checked afterwards.
    if (decoded_size > kMaxBytes + 2) return util::err(fmt::format(msg::kAttachTooLarge, decoded_size, kMaxBytes));

    VANTOREL_TRY(top, open_root(root));
    const fs::path dir = attachments_dir(root, workstream_id);
    VANTOREL_TRY(folder, open_private_dir(top.get(), dir.filename().string(), dir.string()));
    auto bytes = decode_base64_strict(data);
    if (!bytes) return util::err(fmt::format(msg::kInvalidBase64, bytes.error()));
    if (bytes->size() > kMaxBytes) return util::err(fmt::format(msg::kAttachTooLarge, bytes->size(), kMaxBytes));

    const char* write_failed = kind == Kind::ClipboardImage ? msg::kAttachWrite : msg::kDroppedWrite;
    // O_EXCL makes a taken name fail instead of overwriting a file, and another random name is
    // then tried. Other errors end the attempt at once.
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        const std::string file = short_filename("x." + ext);
        sys::Fd fd(util::retry_eintr([&] {
            return ::openat(folder.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }));
        if (!fd && errno == EEXIST) continue;
        if (!fd) return util::err(fmt::format(fmt::runtime(write_failed), errno_text()));
        // A partly written file is removed, so a failed save leaves no truncated attachment
        // behind.
        if (auto w = util::write_all(fd.get(), *bytes); !w) {
            const std::string why = w.error();
            (void)::unlinkat(folder.get(), file.c_str(), 0);
            return util::err(fmt::format(fmt::runtime(write_failed), why));
        }
        return (dir / file).string();
    }
    return util::err(fmt::format(fmt::runtime(write_failed), util::os_error_text(EEXIST)));
}

util::Expected<void> cleanup_attachments(const fs::path& root, std::string_view workstream_id) {
    if (!valid_workstream_id(workstream_id))
        return util::err(fmt::format(msg::kInvalidWorkstreamId, workstream_id));
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return {};  // nothing was ever saved
    // lstat does not follow links, so a root that is itself a link fails this check and nothing
    // beneath its target is deleted.
    if (!private_folder(st)) return util::err(fmt::format(msg::kAttachCleanup, fmt::format("{} is not a private folder of this user", root.string())));
    const fs::path dir = attachments_dir(root, workstream_id);
    // A folder that is already gone counts as success, so cleanup can be repeated.
    if (::lstat(dir.c_str(), &st) != 0) return {};
    std::error_code ec;
    fs::remove_all(dir, ec);  // a link is removed, never followed
    if (ec) return util::err(fmt::format(msg::kAttachCleanup, ec.message()));
    return {};
}

// Writes the same keys that the object form of the decoder below reads.
util::Json to_json(const mcp::StoredAttachment& a) {
    util::Json j = util::Json::object();
    j["path"] = a.path;
    j["mimeType"] = a.mime_type;
    j["isImage"] = a.is_image;
    return j;
}

}  // namespace vantorel::agents::attachments

namespace vantorel::ipc {

util::Expected<mcp::StoredAttachment> Decode<mcp::StoredAttachment>::from(const Json& v) {
    mcp::StoredAttachment a;
    if (v.is_array()) {
        // The array form is positional: path, MIME type, image flag, with exactly three elements.
        if (v.size() != 3) return invalid_value(v, "struct AttachmentPayload with 3 elements");
        VANTOREL_TRY(path, Decode<std::string>::from(v[0]));
        VANTOREL_TRY(mime, Decode<std::string>::from(v[1]));
        VANTOREL_TRY(image, Decode<bool>::from(v[2]));
        return mcp::StoredAttachment{std::move(path), std::move(mime), image};
    }
    if (!v.is_object()) return invalid_type(v, "struct AttachmentPayload");
    // Presence is checked for all keys before any value is decoded, so a missing field is reported
    // ahead of a wrongly typed one, and each look-up below finds its key. Extra keys are ignored.
    for (const char* key : {"path", "mimeType", "isImage"})
        if (!v.contains(key)) return util::err(fmt::format("missing field `{}`", key));
    VANTOREL_TRY(path, Decode<std::string>::from(v["path"]));
    VANTOREL_TRY(mime, Decode<std::string>::from(v["mimeType"]));
    VANTOREL_TRY(image, Decode<bool>::from(v["isImage"]));
    return mcp::StoredAttachment{std::move(path), std::move(mime), image};
}

}  // namespace vantorel::ipc
