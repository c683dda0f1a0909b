/*
 * Installs one agent tool by looking its name up in a fixed table and running either npm or a
 * downloaded script through bash. Both routes build their children with the same helper and end in
 * the same runner, which turns a failed run, a timeout and a bad exit into an InstallResult with
 * an error text. The script route adds a download step with its own limit and a temporary folder
 * that has to outlive the bash run. The request handlers answer with this result, and with a fixed
 * health record, as JSON.
 */
#include "tools/install.hpp"

#include "git/runner.hpp"
#include "shell_env/shell_env.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "tools/messages.hpp"
#include "util/build_info.hpp"
#include "util/io.hpp"
#include "util/text.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace vantorel::tools {

namespace fs = std::filesystem;

namespace {

// A private folder for the downloaded script, removed with it.
class ScriptDir {
public:
    ScriptDir() {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place and makes a folder
        // only its owner can enter, so templ holds the real name afterwards.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantorel-install-XXXXXX";
        // dir_ is set only on success, so the destructor has nothing to remove after a failure.
        if (::mkdtemp(templ.data())) dir_ = templ;
        else error_ = errno;
    }
    ~ScriptDir() {
        if (dir_.empty()) return;
        // The error_code form reports a failed removal there instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ScriptDir(const ScriptDir&) = delete;
    ScriptDir& operator=(const ScriptDir&) = delete;
    bool ok() const { return !dir_.empty(); }
    int error() const { return error_; }
    std::string file() const { return dir_ + "/install.sh"; }

private:
    std::string dir_;
    int error_ = 0;
};

sys::SpawnOptions child(std::string program, std::vector<std::string> args, const std::string& path) {
    sys::SpawnOptions opts;
    opts.program = std::move(program);
    opts.args = std::move(args);
    opts.env = sys::current_env();
    (*opts.env)["PATH"] = path;
    opts.search_path = path;
    // An installer that asks a question reads end of file instead of waiting for an answer.
    opts.in = sys::Stdio::Null;
    // Its own group, so a run cut off by the limit takes what it started along.
    opts.new_process_group = true;
    opts.on_drop = sys::OnDrop::KillGroup;
    return opts;
}

InstallResult failed(std::string error) { return InstallResult{false, std::move(error)}; }

boost::asio::awaitable<InstallResult> run_installer(sys::SpawnOptions opts, std::chrono::milliseconds limit) {
    sys::RunLimits limits;
    limits.timeout = limit;
    auto ran = co_await sys::run_async(std::move(opts), std::move(limits));
    if (!ran) {
        if (ran.error() == sys::kTimedOut) {
            // Whole minutes, rounded down: the default limit reads 15, and 90 seconds would read
            // 1.
            auto minutes = std::chrono::duration_cast<std::chrono::minutes>(limit).count();
            co_return failed(fmt::format(fmt::runtime(msg::kInstallTimedOut), minutes));
        }
        co_return failed(git::fail(msg::kInstallRunFailed, ran.error()).message);
    }
    if (ran->status.success()) co_return InstallResult{true, std::nullopt};
    co_return failed(util::lossy_utf8(ran->err));
}

boost::asio::awaitable<InstallResult> install_script(std::string url, InstallSettings s) {
    // Lives in the coroutine frame until co_return, so the script's folder stays in place across
    // both awaits.
    ScriptDir dir;
    if (!dir.ok()) co_return failed(git::fail(msg::kScriptFileFailed, util::os_error_text(dir.error())).message);
    std::string file = dir.file();
    // Verified HTTPS only (no downgrade on redirect), into the private file;
    // curl's own failure is the install's failure.
    auto fetch = child("curl",
                       {"--proto", "=https", "--proto-redir", "=https", "--tlsv1.2", "-fsSL", "-o", file, "--", url},
                       s.path);
    sys::RunLimits limits;
    limits.timeout = s.download_limit;
    auto got = co_await sys::run_async(std::move(fetch), std::move(limits));
    if (!got) co_return failed(git::fail(msg::kDownloadFailed, got.error()).message);
    // With -f an HTTP error status such as 404 is a failing exit too, so an error page is not run
    // as a script.
    if (!got->status.success()) {
        std::string why(util::trim_unicode(util::lossy_utf8(got->err)));
        if (why.empty()) why = "curl exited with status " + std::to_string(got->status.code_or_minus_one());
        co_return failed(git::fail(msg::kDownloadFailed, why).message);
    }
    struct stat st {};
    // lstat does not follow a symlink, so only a regular file with content passes; curl can
    // succeed on an empty body.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        co_return failed(msg::kDownloadEmpty);
    auto bash = child("bash", {file}, s.path);
    auto ran = co_await run_installer(std::move(bash), s.install_limit);
    co_return ran;
}

}  // namespace

util::Json to_json(const InstallResult& r) {
    return util::Json{{"success", r.success}, {"error", r.error ? util::Json(*r.error) : util::Json(nullptr)}};
}

const std::vector<InstallRow>& install_table() {
    static const std::vector<InstallRow> table{
        {"claude", InstallMethod::Npm, "@anthropic-ai/claude-code"},
        {"codex", InstallMethod::Npm, "@openai/codex"},
        {"cursor", InstallMethod::Script, "https://cursor.com/install"},
        {"opencode", InstallMethod::Npm, "opencode-ai"},
    };
    return table;
}

InstallSettings InstallSettings::for_user() {
    InstallSettings s;
    s.path = shell_env::SHELL_PATH();
    return s;
}

boost::asio::awaitable<InstallResult> install_cli(std::string name, InstallSettings settings) {
    // Points into the static table, so it stays valid across the awaits below.
    const InstallRow* found = nullptr;
    for (const auto& row : install_table())
        if (row.name == name) found = &row;
    if (!found) co_return failed(git::fail(msg::kNotInstallable, name).message);
    if (found->method == InstallMethod::Npm) {
        auto npm = child("npm", {"install", "-g", std::string(found->value)}, settings.path);
        auto ran = co_await run_installer(std::move(npm), settings.install_limit);
        co_return ran;
    }
    // Copied out before settings is moved into the call.
    std::string url = settings.script_url.value_or(std::string(found->value));
    auto ran = co_await install_script(std::move(url), std::move(settings));
    co_return ran;
}

util::Json to_json(const HealthStatus& h) {
    return util::Json{{"version", h.version}, {"platform", h.platform}, {"plugins_loaded", h.plugins_loaded}};
}

// The platform and the plugin list are literals, so the answer does not depend on what is running.
HealthStatus health_check() {
    return HealthStatus{std::string(util::kVersion), "linux",
                        {"sql", "vault", "shell", "fs", "dialog", "os", "store", "opener", "http", "notification"}};
}

namespace commands {

// A failed install is still answered as a normal record, with success false and the error text in
// it.
boost::asio::awaitable<ipc::Answer> install_cli(ipc::Request req) {
    VANTOREL_CO_TRY(name, req.arg<std::string>("name"));
    auto settings = InstallSettings::for_user();
    auto result = co_await tools::install_cli(std::move(name), std::move(settings));
    co_return to_json(result);
}

ipc::Answer health_check(ipc::Request&) { return to_json(tools::health_check()); }

}  // namespace commands

}  // namespace vantorel::tools
