#include "agents/added_file_diff.hpp"

#include "agents/parse_lines.hpp"
#include "util/io.hpp"
#include "util/outside_file.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string_view>

namespace vantorel::agents::spawn {

namespace {

// More than the lines a diff shows ever take but for very long lines.
constexpr std::size_t kHeadBytes = 64 * 1024;

// `path` as a name beneath `worktree`, or nullopt when it lies elsewhere.
std::optional<std::string> beneath(std::string_view path, std::string_view worktree) {
    while (worktree.size() > 1 && worktree.back() == '/') worktree.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    if (path.front() != '/') return std::string(path);
    if (!path.starts_with(worktree) || path.size() <= worktree.size() + 1 || path[worktree.size()] != '/')
        return std::nullopt;
    return std::string(path.substr(worktree.size() + 1));
}

std::optional<std::string> head_of(const std::string& worktree, const std::string& name) {
    auto folder = util::open_outside_folder(AT_FDCWD, worktree, util::Links::Follow);
    if (!folder) return std::nullopt;
    auto file = util::OutsideFile::open(folder->get(), name, util::Links::Beneath);
    if (!file) return std::nullopt;
    std::string head(kHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = util::retry_eintr([&] { return ::pread(file->fd(), head.data() + got, head.size() - got, got); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    // A cut through a character would leave the diff's text no longer UTF-8.
    if (got == kHeadBytes) head.resize(util::truncate_utf8(head, got - 1).size());
    return head;
}

}  // namespace

void add_worktree_diff(ParsedEvent& e, const std::string& worktree) {
    if (e.eventType != SessionEventType::FileChange || e.diff || !e.filePath || e.content != kAddedKind) return;
    const auto name = beneath(*e.filePath, worktree);
    if (!name) return;
    if (auto head = head_of(worktree, *name)) e.diff = lines::diff_text(lines::first_lines(*head), "");
}

}  // namespace vantorel::agents::spawn
