/*
 * Runs a counted set of coroutine jobs with a limit on how many are under way, and on top of that
 * runs several git commands at once. run_bounded makes a strand and starts run_workers on it,
 * which spawns the workers; they draw indexes from the shared Jobs until the count is reached. The
 * plain counters need no lock because the workers run on that one strand.
 */
#include "git/changes_common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <thread>

namespace vantorel::git::changes {

using boost::asio::awaitable;

namespace {

awaitable<void> worker(Jobs* jobs) {
    while (jobs->next < jobs->count) {
        // The index is taken before any suspension, so no two workers get the same job.
        size_t i = jobs->next++;
        co_await jobs->work(i);
    }
}

// On the strand: starts `width` workers and waits until the last has ended.
// Everything here and in the workers' completions runs on that strand.
awaitable<void> run_workers(Jobs* jobs, size_t width) {
    namespace asio = boost::asio;
    auto strand = co_await asio::this_coro::executor;
    // Set to a time that never comes, the timer serves as a signal: cancelling it ends the wait.
    auto all_done = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    auto left = std::make_shared<size_t>(width);
    auto failure = std::make_shared<std::exception_ptr>();
    for (size_t k = 0; k < width; ++k) {
        asio::co_spawn(strand, worker(jobs), [all_done, left, failure](std::exception_ptr e) {
            // Only the first exception is kept; the other workers go on with the remaining jobs.
            if (e && !*failure) *failure = e;
            if (--*left == 0) all_done->cancel();
        });
    }
    // Workers may have ended already, and a wait begun after their cancel would never finish.
    if (*left > 0) {
        boost::system::error_code ignored;
        co_await all_done->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (*failure) std::rethrow_exception(*failure);
}

}  // namespace

awaitable<void> run_bounded(Jobs& jobs, size_t width) {
    namespace asio = boost::asio;
    if (jobs.count == 0) co_return;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (width == 0) width = std::thread::hardware_concurrency();
    // Three jobs at width 8 get 3 workers; an unknown core count of 0 becomes 1.
    width = std::clamp<size_t>(width, 1, jobs.count);
    auto run = asio::co_spawn(strand, run_workers(&jobs, width), asio::use_awaitable);
    co_await std::move(run);
}

// Each of `runs` at once; their outcomes in their order.
awaitable<std::vector<GitOutcome>> run_together(GitRunner& git, const std::string& cwd,
                                                std::vector<std::vector<std::string>> runs) {
    std::vector<GitOutcome> out(runs.size(), GitOutcome(util::err("")));
    Jobs jobs;
    jobs.count = runs.size();
    jobs.work = [&](size_t i) -> awaitable<void> { out[i] = co_await run_in(git, cwd, std::move(runs[i]), true); };
    co_await run_bounded(jobs, runs.size());
    co_return out;
}

}  // namespace vantorel::git::changes
