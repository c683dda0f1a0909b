#include "sys/run_record.hpp"

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "util/outside_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace vantorel::sys {

namespace {

using detail::Entry;

struct Record {
    std::mutex mu;
    std::filesystem::path file;  // empty: not recording
    std::vector<Entry> groups;
    std::size_t prune_at = 64;
    Fd appending;  // the file as last written whole, open for appending
};

Record& record() {
    static Record* r = new Record();
    return *r;
}

const char* kind_word(GroupKind k) {
    switch (k) {
    case GroupKind::Terminal:
        return "terminal";
    case GroupKind::Server:
        return "server";
    case GroupKind::Stopping:
        return "stopping";
    case GroupKind::Tool:
        return "tool";
    case GroupKind::Owned:
        break;
    }
    return "owned";
}

std::optional<GroupKind> kind_named(const std::string& w) {
    for (GroupKind k : {GroupKind::Owned, GroupKind::Terminal, GroupKind::Server, GroupKind::Stopping, GroupKind::Tool})
        if (w == kind_word(k)) return k;
    return std::nullopt;
}

std::string entry_line(const Entry& e) {
    return std::to_string(e.pid) + " " + std::to_string(e.start) + " " + kind_word(e.kind) + "\n";
}

}  // namespace

namespace detail {

void write_record(const std::filesystem::path& file, const std::vector<Entry>& groups) {
    std::string text = "boot " + boot_id() + "\n";
    for (const auto& e : groups) text += entry_line(e);
    const std::string tmp = file.string() + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || !write_all(fd.get(), text)) return;
    fd.reset();
    (void)::rename(tmp.c_str(), file.c_str());
}

// Far above the groups one run starts.
constexpr std::uint64_t kMaxRecord = 16 * 1024 * 1024;

// The entries of a record file, only when it was written in this boot.
std::optional<std::vector<Entry>> read_record(const std::filesystem::path& file) {
    // Through the reader of outside files: whatever else carries a record's
    // name (a FIFO) never holds the start.
    auto text = util::read_outside_file(file, kMaxRecord, util::Links::NotLast);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string word, boot;
    if (!(in >> word >> boot) || word != "boot" || boot.empty() || boot != boot_id()) return std::nullopt;
    std::vector<Entry> out;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        std::string kind;
        if (!(fields >> e.pid >> e.start >> kind)) continue;
        auto k = kind_named(kind);
        if (!k || e.pid <= 1) continue;
        e.kind = *k;
        out.push_back(e);
    }
    return out;
}

std::string run_file_name(pid_t pid, uint64_t start) { return std::to_string(pid) + "." + std::to_string(start); }

namespace {

// "<pid>.<start>", then ".<hex>" when `random` (a marker) or nothing.
bool parse_run_name(const std::string& text, bool random, pid_t& pid, unsigned long long& start) {
    int used = 0;
    if (std::sscanf(text.c_str(), "%d.%llu%n", &pid, &start, &used) != 2 || pid <= 0) return false;
    if (static_cast<std::size_t>(used) == text.size()) return true;
    if (!random || text[used] != '.' || text.size() - used - 1 != 16) return false;
    return text.find_first_not_of("0123456789abcdef", used + 1) == std::string::npos;
}

}  // namespace

std::optional<RecordName> parse_record_name(const std::string& name) {
    RecordName n;
    const auto plus = name.find('+');
    n.run = name.substr(0, plus);
    if (!parse_run_name(n.run, true, n.run_pid, n.run_start)) return std::nullopt;
    if (plus != std::string::npos &&
        !parse_run_name(name.substr(plus + 1), false, n.watcher_pid, n.watcher_start))
        return std::nullopt;
    return n;
}

bool is_running(pid_t pid, unsigned long long start) {
    auto p = proc_info(pid);
    return p && p->start_time == start && p->state != 'Z';
}

}  // namespace detail

namespace {

// The record written whole again: a new file renamed over the old one.
void rewrite(Record& r) {
    r.appending.reset();
    detail::write_record(r.file, r.groups);
}

// The newest entry of `r.groups` added at the end of the file as it is: a
// write of one line, where a rewrite would make a file and rename it (a
// start of git, many a second, pays that otherwise). A reader that meets
// the line half written skips it, as the kind comes last. Where the file is
// gone or the write fails, the record is written whole.
void append_newest(Record& r) {
    if (!r.appending) r.appending.reset(::open(r.file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (r.appending && ::fstat(r.appending.get(), &st) == 0 && st.st_nlink > 0 &&
        write_all(r.appending.get(), entry_line(r.groups.back())))
        return;
    rewrite(r);
}

}  // namespace

namespace detail {

std::vector<Entry> recorded_groups() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    return r.groups;
}

void note_group_started(pid_t pgid, GroupKind kind) {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    auto p = proc_info(pgid);
    if (!p) return;
    r.groups.push_back(Entry{pgid, p->start_time, kind});
    // A long run starts many short-lived groups: drop those with no member
    // left, at most once per doubling, so the record stays the size of what
    // is alive and each start costs amortised constant time.
    if (r.groups.size() >= r.prune_at) {
        std::set<pid_t> live;  // groups, sessions and members recorded as themselves
        for (const auto& q : all_processes())
            if (q.state != 'Z') live.insert(q.pgrp), live.insert(q.session), live.insert(q.pid);
        std::erase_if(r.groups, [&](const Entry& g) { return !live.count(g.pid); });
        r.prune_at = std::max<std::size_t>(64, 2 * r.groups.size());
        rewrite(r);
        return;
    }
    append_newest(r);
}

void record_adopted_groups() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    const pid_t own_group = ::getpgrp();

    bool added = false;
    for (pid_t pid : direct_children()) {
        auto p = proc_info(pid);
        if (!p || p->state == 'Z' || p->pgrp == own_group) continue;
        if (std::any_of(r.groups.begin(), r.groups.end(), [&](const Entry& g) { return g.pid == p->pgrp; })) continue;
        // Only what carries our own marker is ours wherever it went: what
        // left a terminal or a tool run, or carries no marker, is the user's.
        if (run_marker_of(pid) != run_marker()) continue;
        // The group's leader names it when it is alive; else this member's start bounds it.
        auto leader = proc_info(p->pgrp);
        if (leader && leader->state != 'Z') {
            r.groups.push_back(Entry{p->pgrp, leader->start_time, GroupKind::Owned});
        } else {
            // No leader to go through: the member itself is what is recorded.
            r.groups.push_back(Entry{p->pid, p->start_time, GroupKind::Owned});
        }
        added = true;
    }
    if (added) rewrite(r);
}

}  // namespace detail

util::Expected<void> record_groups_in(const std::filesystem::path& dir) {
    auto self = proc_info(::getpid());
    if (!self) return util::err(util::os_error_text(errno));
    Record& r = record();
    std::lock_guard lock(r.mu);
    r.file = dir / run_marker();
    r.groups.clear();
    r.prune_at = 64;
    rewrite(r);
    return {};
}

void forget_recorded_groups() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    std::error_code ec;
    r.appending.reset();
    std::filesystem::remove(r.file, ec);
    r.file.clear();
    r.groups.clear();
}

void note_server_stopping(pid_t pgid) {
    Record& r = record();
    std::lock_guard lock(r.mu);
    bool changed = false;
    for (auto& e : r.groups)
        if (e.pid == pgid && e.kind == GroupKind::Server) e.kind = GroupKind::Stopping, changed = true;
    if (changed && !r.file.empty()) rewrite(r);
}

void leave_servers_to_watcher() {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (r.file.empty()) return;
    std::set<pid_t> live;
    for (const auto& q : all_processes())
        if (q.state != 'Z') live.insert(q.pgrp), live.insert(q.session);
    std::erase_if(r.groups, [&](const Entry& e) {
        return (e.kind != GroupKind::Server && e.kind != GroupKind::Stopping) || !live.count(e.pid);
    });
    for (auto& e : r.groups) e.kind = GroupKind::Stopping;
    std::error_code ec;
    r.appending.reset();
    if (r.groups.empty())
        std::filesystem::remove(r.file, ec);
    else
        rewrite(r);
    r.file.clear();
    r.groups.clear();
}

}  // namespace vantorel::sys
