/*
 * Runs git and parses its output to tell how a branch relates to the default branch: the commits
 * on each side of their fork, how far they have drifted apart, and whether the branch's work has
 * arrived. Operations that take a branch check its name before git sees it, find the default
 * branch and the fork point, and then run logs, counts or diffs from there. An empty fork point
 * means an empty, false or zero result, not an error. The command functions at the end read the
 * request's arguments and pass them to these operations.
 */
#include "git/history.hpp"

#include "git/answer.hpp"
#include "git/probes.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <unordered_set>

namespace vantorel::git::history {

using boost::asio::awaitable;
using ipc::Answer;
using util::Json;

// The strings are taken by value so that the coroutine owns them while it is suspended.
awaitable<std::string> detect_default_branch(GitRunner& git, std::string folder) {
    std::vector<std::string> no_prefix;
    std::optional<std::string> cwd{std::move(folder)};
    auto first = co_await probes::first_candidate(git, std::move(no_prefix), cwd, "refs/heads/");
    co_return first;
}

awaitable<bool> branch_exists(GitRunner& git, std::string folder, std::string branch) {
    bool exists = co_await probes::branch_exists(git, folder, branch);
    co_return exists;
}

// --- records -------------------------------------------------------------------

util::Json to_json(const BranchHistoryCommit& c) {
    Json j = Json::object();
    j["hash"] = c.hash;
    j["message"] = c.message;
    j["author"] = c.author;
    // Seconds since 1970 in UTC, or 0 when the commit's date could not be parsed.
    j["timestamp"] = c.timestamp;
    j["parents"] = c.parents;
    j["refs"] = c.refs;
    return j;
}

util::Json to_json(const MergeInfo& m) {
    Json j = Json::object();
    j["mergeHash"] = m.merge_hash;
    j["mergeType"] = m.merge_type;
    j["mergeMessage"] = m.merge_message;
    return j;
}

util::Json to_json(const BranchHistory& h) {
    Json j = Json::object();
    j["defaultBranch"] = h.default_branch;
    j["branchName"] = h.branch_name;
    j["branchExists"] = h.branch_exists;
    j["commits"] = to_json(h.commits);
    // The key is present even without merge information, as null.
    j["mergeInfo"] = h.merge_info ? to_json(*h.merge_info) : Json(nullptr);
    j["ahead"] = h.ahead;
    j["behind"] = h.behind;
    return j;
}

util::Json to_json(const DefaultBranchHistory& h) {
    Json j = Json::object();
    j["defaultBranch"] = h.default_branch;
    j["commits"] = to_json(h.commits);
    return j;
}

// --- parsers -------------------------------------------------------------------

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of white space count as one break and leave no empty pieces, so the empty parent field of a
// root commit gives an empty list.
std::vector<std::string> split_spaces(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// `n` decimal digits at `pos`, or nullopt.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
    // This check lets parse_rfc3339 ask for fixed positions without measuring the text first.
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12, as it indexes the table; parse_rfc3339 tests the month before it calls
    // this.
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // January and February are counted with the year before, which puts the leap day at the very
    // end of the counted year.
    y -= m <= 2;
    // An era is 400 years, always 146097 days. Taking 399 off a negative year makes the division
    // round down instead of towards zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Days since 1 March: March gives 0 and April (153 + 2) / 5 = 31, each plus the day of the
    // month less one.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the counted year is 1969, so era is 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 is 719468, and the result is 0.
    return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

std::optional<int64_t> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // All six numbers were found, so the text has at least 19 characters and these positions can
    // be read.
    if (s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    // A second of 60 is let through for leap seconds; the sum below makes 23:59:60 equal to
    // midnight of the next day.
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    size_t i = 19;
    // A fraction needs at least one digit, but its value is dropped, as the result is in whole
    // seconds.
    if (i < s.size() && s[i] == '.') {
        size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
        // Finding the minutes at i + 4 proves that i + 3 lies inside the text, so the order of
        // these tests matters.
        if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // "+02:00" gives 7200, which is subtracted below: 12:00:00+02:00 is 10:00:00 in UTC.
        offset = (int64_t(*oh) * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole value invalid.
    if (i != s.size()) return std::nullopt;
    int64_t days = days_from_civil(*year, unsigned(*month), unsigned(*day));
    return days * 86400 + int64_t(*hour) * 3600 + int64_t(*minute) * 60 + *second - offset;
}

// A record is hash, parents, message, author, date and refs, so it needs five separators. The
// message may itself contain some, so the first two fields are counted from the front and the last
// three from the back.
std::optional<BranchHistoryCommit> parse_log_line(std::string_view line) {
    std::vector<size_t> bars;
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == kLogFieldSeparator) bars.push_back(i);
    if (bars.size() < 5) return std::nullopt;
    auto between = [&](size_t a, size_t b) { return line.substr(a + 1, b - a - 1); };
    const size_t n = bars.size();
    BranchHistoryCommit c;
    c.hash = std::string(line.substr(0, bars[0]));
    c.parents = split_spaces(between(bars[0], bars[1]));
    // With seven separators the message runs from the second to the fifth, and the two inside it
    // are kept as text.
    c.message = std::string(between(bars[1], bars[n - 3]));
    c.author = std::string(between(bars[n - 3], bars[n - 2]));
    // An unreadable date does not cost the commit; it becomes 0 and sorts behind commits dated
    // after the start of 1970.
    c.timestamp = parse_rfc3339(between(bars[n - 2], bars[n - 1])).value_or(0);
    std::string_view refs = line.substr(bars[n - 1] + 1);
    size_t start = 0;
    // Empty pieces are dropped, so a commit without refs gets an empty list, while "HEAD -> main,
    // tag: v1" gives two entries. After the last piece `start` passes the size, which ends the
    // loop.
    while (start <= refs.size()) {
        size_t comma = refs.find(',', start);
        if (comma == refs.npos) comma = refs.size();
        std::string_view piece = util::trim_unicode(refs.substr(start, comma - start));
        if (!piece.empty()) c.refs.emplace_back(piece);
        start = comma + 1;
    }
    return c;
}

// Lines that are no record are skipped without an error.
std::vector<BranchHistoryCommit> parse_log(std::string_view text) {
    std::vector<BranchHistoryCommit> commits;
    for (auto line : split_lines(text))
        if (auto c = parse_log_line(line)) commits.push_back(std::move(*c));
    return commits;
}

void sort_newest_first(std::vector<BranchHistoryCommit>& commits) {
    // The sort is stable, so commits of the same second keep the order git gave them.
    std::stable_sort(commits.begin(), commits.end(),
                     [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
}

// --- operations ----------------------------------------------------------------

namespace {

// A log in the history format; any refusal of git is the error.
Task<std::vector<BranchHistoryCommit>> read_log(GitRunner& git, const std::string& project,
                                                std::vector<std::string> args) {
    // `project` is held by reference across the wait, so the caller's string must live until the
    // task is done.
    auto r = co_await run_in(git, project, std::move(args), true);
    if (!r) co_return fail(msg::kLogFailed, r.error());
    if (!r->ok()) co_return fail(msg::kLogFailed, r->err_trimmed());
    co_return parse_log(r->out_text());
}

// Where `branch` forked from `d`: empty when they share no history (exit
// status 1), a side names no commit or there is no repository; any other
// refusal is the error.
Task<std::string> fork_point(GitRunner& git, const std::string& project, const std::string& d,
                             const std::string& branch) {
    std::vector<std::string> args{"merge-base", d, branch, "--"};
    auto r = co_await run_in(git, project, std::move(args), true);
    if (!r) co_return fail(msg::kMergeBaseFailed, r.error());
    if (r->ok()) co_return r->out_trimmed();
    if ((r->status.exited() && r->status.code == 1) || probes::no_repository(*r)) co_return std::string();
    // The two sides are probed only after an unexpected failure, so the usual case costs one git
    // run. If both name a commit, the cause lies elsewhere and the first run's message is
    // reported.
    for (const std::string* side : {&d, &branch}) {
        auto resolves = co_await probes::base_resolves(git, project, *side, msg::kMergeBaseFailed);
        if (!resolves) co_return std::move(resolves).take_error();
        if (!*resolves) co_return std::string();
    }
    co_return fail(msg::kMergeBaseFailed, r->err_trimmed());
}

// "abc1234 subject" of a one-line log, or nothing for no output.
std::optional<MergeInfo> first_oneline(const GitResult& r, const char* type) {
    // "abc1234 Fix x" splits at the first space into hash and message; a line without a space is
    // all hash, with an empty message.
    std::string line = r.out_trimmed();
    line = line.substr(0, line.find('\n'));
    if (line.empty()) return std::nullopt;
    auto sp = line.find(' ');
    if (sp == line.npos) return MergeInfo{line, type, ""};
    return MergeInfo{line.substr(0, sp), type, line.substr(sp + 1)};
}

// How a branch whose tip the default branch contains got there: a merge
// commit naming it, else an ordinary commit naming it, else the fallback.
// `d` and `b` name the two branches; `branch` is the name messages carry.
Task<std::optional<MergeInfo>> detect_merge_info(GitRunner& git, const std::string& project, const std::string& d,
                                                 const std::string& b, const std::string& branch) {
    std::vector<std::string> ancestor_args{"merge-base", "--is-ancestor", b, d, "--"};
    auto ancestor = co_await run_in(git, project, std::move(ancestor_args), true);
    if (!ancestor) co_return fail(msg::kMergeBaseFailed, ancestor.error());
    // Exit status 1 is git's plain "no": the branch is not contained, so there is no merge to
    // describe. This has to come before the ok() test, which would turn that answer into an error.
    if (ancestor->status.code == 1 && ancestor->status.signal == 0) co_return std::optional<MergeInfo>();
    if (!ancestor->ok()) co_return fail(msg::kMergeBaseFailed, ancestor->err_trimmed());

    struct Search {
        const char* filter;
        const char* type;
    };
    // The order decides the answer: an ordinary commit is considered only when no merge commit
    // mentions the branch.
    static constexpr Search kSearches[] = {{"--merges", "merge"}, {"--no-merges", "squash"}};
    for (const Search& s : kSearches) {
        // The pattern type is pinned: the user's grep settings would change what matches.
        std::vector<std::string> args{"log", d, s.filter, "--oneline", "--basic-regexp", "--grep", branch, "-1", "--"};
        auto r = co_await run_in(git, project, std::move(args), true);
        if (!r) co_return fail(msg::kLogFailed, r.error());
        if (!r->ok()) co_return fail(msg::kLogFailed, r->err_trimmed());
        if (auto found = first_oneline(*r, s.type)) co_return found;
    }
    // The empty hash tells that the branch is contained but no commit naming it was found.
    co_return std::optional<MergeInfo>(MergeInfo{"", "squash", msg::kBranchWasMerged});
}

// Paths of a "--name-only -z" diff of two commits, raw as git wrote them.
Task<std::vector<std::string>> changed_names(GitRunner& git, const std::string& project, const std::string& from,
                                             const std::string& to) {
    // Without rename detection a moved file is listed under both its old and its new path, so the
    // removal is compared too. With -z the names are not quoted, and even one holding a line break
    // stays whole.
    std::vector<std::string> args{"diff", "--name-only", "--no-renames", "-z", from + ".." + to, "--"};
    auto r = co_await run_in(git, project, std::move(args), true);
    if (!r) co_return fail(msg::kNameOnlyFailed, r.error());
    if (!r->ok()) co_return fail(msg::kNameOnlyFailed, r->err_trimmed());
    std::vector<std::string> names;
    for (auto name : split_nul(r->out))
        if (!name.empty()) names.emplace_back(name);
    co_return names;
}

}  // namespace

// The default branch's name is filled in before the log runs, so a repository without commits
// still gets an answer that carries it. A `limit` of 0 asks git for no commits.
Task<DefaultBranchHistory> default_branch_history(GitRunner& git, std::string project, uint32_t limit) {
    DefaultBranchHistory h;
    h.default_branch = co_await detect_default_branch(git, project);
    const std::string d = probes::branch_ref(h.default_branch);
    std::vector<std::string> args{"log", d, kLogFormat, "-n" + std::to_string(limit), "--"};
    auto r = co_await run_in(git, project, std::move(args), true);
    if (!r) co_return fail(msg::kLogFailed, r.error());
    if (!r->ok()) {
        // No such branch (or no repository) has no commits; any other refusal is one.
        auto resolves = co_await probes::base_resolves(git, project, d, msg::kLogFailed);
        if (!resolves) co_return std::move(resolves).take_error();
        if (*resolves) co_return fail(msg::kLogFailed, r->err_trimmed());
        co_return std::move(h);
    }
    h.commits = parse_log(r->out_text());
    co_return std::move(h);
}

Task<std::vector<BranchHistoryCommit>> main_commits_since_fork(GitRunner& git, std::string project,
                                                              std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    const std::string default_name = co_await detect_default_branch(git, project);
    const std::string d = probes::branch_ref(default_name);
    // Unlike the other branch operations, this one makes no separate existence check; a name that
    // leads to no commit ends as an empty fork point and so an empty list.
    const std::string b = co_await probes::as_branch(git, project, branch);
    auto fork = co_await fork_point(git, project, d, b);
    if (!fork) co_return std::move(fork).take_error();
    if (fork->empty()) co_return std::vector<BranchHistoryCommit>{};
    // What the default branch holds beyond the fork point; empty when it has not moved since.
    std::vector<std::string> args{"log", kLogFormat, *fork + ".." + d, "--"};
    auto commits = co_await read_log(git, project, std::move(args));
    co_return commits;
}

// Fills the record step by step and returns early with what is known so far: a missing branch
// gives only the names and the flag, and one without shared history adds nothing more.
Task<BranchHistory> branch_history(GitRunner& git, std::string project, std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    BranchHistory h;
    h.default_branch = co_await detect_default_branch(git, project);
    h.branch_name = branch;
    h.branch_exists = co_await branch_exists(git, project, branch);
    if (!h.branch_exists) co_return std::move(h);
    // Both named as branches from here on: a tag of the same name is no branch.
    const std::string d = probes::branch_ref(h.default_branch);
    const std::string b = probes::branch_ref(branch);

    auto fork = co_await fork_point(git, project, d, b);
    if (!fork) co_return std::move(fork).take_error();
    if (fork->empty()) co_return std::move(h);

    // The range leaves out the fork commit itself, so a second log of exactly one commit fetches
    // it to close the list.
    std::vector<std::string> own_args{"log", kLogFormat, *fork + ".." + b, "--"};
    auto own = co_await read_log(git, project, std::move(own_args));
    if (!own) co_return std::move(own).take_error();
    h.commits = std::move(*own);
    std::vector<std::string> fork_args{"log", kLogFormat, "-1", *fork, "--"};
    auto fork_commit = co_await read_log(git, project, std::move(fork_args));
    if (!fork_commit) co_return std::move(fork_commit).take_error();
    for (auto& c : *fork_commit) h.commits.push_back(std::move(c));
    // The order follows the timestamps, not ancestry, so the fork commit need not come last when
    // clocks disagreed.
    sort_newest_first(h.commits);

    // With three dots git counts the commits only one side has, left side first: "3\t5" means 3 on
    // the default branch alone, which is `behind`, and 5 on the branch alone, which is `ahead`.
    std::vector<std::string> count_args{"rev-list", "--left-right", "--count", d + "..." + b, "--"};
    auto count = co_await run_in(git, project, std::move(count_args), true);
    if (!count) co_return fail(msg::kRevListFailed, count.error());
    if (!count->ok()) co_return fail(msg::kRevListFailed, count->err_trimmed());
    std::string counts = count->out_trimmed();
    auto tab = counts.find('\t');
    // Output without exactly one tab leaves both counts at their initial values.
    if (tab != counts.npos && counts.find('\t', tab + 1) == counts.npos) {
        h.behind = parse_u32(counts.substr(0, tab));
        h.ahead = parse_u32(counts.substr(tab + 1));
    }

    auto merged = co_await detect_merge_info(git, project, d, b, branch);
    if (!merged) co_return std::move(merged).take_error();
    h.merge_info = std::move(*merged);
    co_return std::move(h);
}

namespace {

// Whether every file `from`..`to` changes holds on `d` what it holds at `to`
// (false when it changes nothing).
Task<bool> changes_on(GitRunner& git, const std::string& project, const std::string& d, const std::string& from,
                      const std::string& to) {
    auto touched = co_await changed_names(git, project, from, to);
    if (!touched) co_return std::move(touched).take_error();
    // None_of is true for an empty list, so without this a branch that changed nothing would pass
    // as merged.
    if (touched->empty()) co_return false;
    // Where the two tips differ now; no path list goes to git, so nothing is
    // read as a pattern and no number of files is too many.
    auto differing = co_await changed_names(git, project, d, to);
    if (!differing) co_return std::move(differing).take_error();
    // If the branch touched a and b while the tips differ in b and c, the answer is false because
    // of b; a difference in c alone would not matter.
    std::unordered_set<std::string> differs(differing->begin(), differing->end());
    co_return std::none_of(touched->begin(), touched->end(), [&](const auto& f) { return differs.contains(f); });
}

}  // namespace

// Judges by file content instead of ancestry, so squashed or cherry-picked work is recognised too.
// A later edit of one of the same files on the default branch turns the answer back to false.
Task<bool> branch_content_merged(GitRunner& git, std::string project, std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    const std::string default_name = co_await detect_default_branch(git, project);
    const std::string d = probes::branch_ref(default_name);
    bool exists = co_await branch_exists(git, project, branch);
    // A branch that does not exist is answered with false, not with an error.
    if (!exists) co_return false;
    const std::string b = probes::branch_ref(branch);
    auto fork = co_await fork_point(git, project, d, b);
    if (!fork) co_return std::move(fork).take_error();
    if (fork->empty()) co_return false;
    auto on = co_await changes_on(git, project, d, *fork, b);
    co_return on;
}

Task<uint32_t> merged_commit_count(GitRunner& git, std::string project, std::string branch) {
    if (auto ok = check_revision(branch); !ok) co_return std::move(ok).take_error();
    const std::string default_name = co_await detect_default_branch(git, project);
    const std::string d = probes::branch_ref(default_name);
    bool exists = co_await branch_exists(git, project, branch);
    if (!exists) co_return uint32_t{0};
    const std::string b = probes::branch_ref(branch);
    auto fork = co_await fork_point(git, project, d, b);
    if (!fork) co_return std::move(fork).take_error();
    if (fork->empty()) co_return uint32_t{0};
    // Only the branch's own line is followed, not the commits it merged in. Oldest first, so
    // commits[k - 1] is the state after the first k of them.
    std::vector<std::string> args{"rev-list", "--first-parent", "--reverse", *fork + ".." + b, "--"};
    auto listed = co_await run_in(git, project, std::move(args), true);
    if (!listed) co_return fail(msg::kRevListFailed, listed.error());
    if (!listed->ok()) co_return fail(msg::kRevListFailed, listed->err_trimmed());
    std::vector<std::string> commits;
    for (auto line : split_lines(listed->out))
        if (!line.empty()) commits.emplace_back(line);
    // The longest run of oldest commits whose changes are all there, found
    // by halving: a count is only ever one that was checked.
    size_t lo = 0, hi = commits.size();
    // `lo` is 0 or a count whose check succeeded, and `hi` is the highest count still open. With 5
    // commits of which 3 have arrived, 3 succeeds, then 4 fails and brings `hi` down to 3, which
    // ends the search.
    while (lo < hi) {
        // Rounded up, so that with `hi` one above `lo` the higher count is tested. Rounding down
        // would test `lo` again without end. It also keeps `mid` at 1 or more, so the index below
        // is valid.
        const size_t mid = lo + (hi - lo + 1) / 2;
        // Each round compares from the fork point, not from the previous commit, so it covers the
        // combined changes of the first `mid` commits.
        auto on = co_await changes_on(git, project, d, *fork, commits[mid - 1]);
        if (!on) co_return std::move(on).take_error();
        if (*on) lo = mid;
        else hi = mid - 1;
    }
    co_return uint32_t(lo);
}

// --- commands ------------------------------------------------------------------

awaitable<Answer> git_default_branch_history(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(limit, req.arg<uint32_t>("limit"));
    // The operation's first parameter, the runner, is not passed here: run_command supplies it.
    co_return co_await run_command(&default_branch_history, path, limit);
}

awaitable<Answer> git_main_commits_since_fork(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await run_command(&main_commits_since_fork, path, branch);
}

awaitable<Answer> git_branch_history(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await run_command(&branch_history, path, branch);
}

awaitable<Answer> git_branch_content_merged(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    co_return co_await run_command(&branch_content_merged, path, branch);
}

awaitable<Answer> git_branch_merged_commits(ipc::Request req) {
    VANTOREL_CO_TRY(path, req.text_arg<std::string>("projectPath"));
    VANTOREL_CO_TRY(branch, req.text_arg<std::string>("branchName"));
    // The operation takes the runner by reference, so `git` has to stay in this frame until the
    // wait is over.
    auto git = runner();
    auto count = co_await merged_commit_count(*git, path, branch);
    if (!count) co_return std::move(count).take_error();
    co_return Json(*count);
}

}  // namespace vantorel::git::history
