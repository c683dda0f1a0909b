#pragma once
// Running one row of a command table: through the command over its script,
// or through its typed operation, whose answer is made the command's way.
#include "command_cases.hpp"
#include "fake_git.hpp"
#include "fixtures/ipc_client.hpp"
#include "git/answer.hpp"

#include <memory>

namespace vantorel::testing::git_cases {

template <class T>
boost::asio::awaitable<ipc::Answer> answered(git::Task<T> task) {
    auto r = co_await std::move(task);
    co_return git::answer(std::move(r));
}

// The rows an operation can take: reading the request's arguments is the
// command's part alone.
inline std::vector<Case> operation_cases(std::vector<Case> all) {
    std::vector<Case> out;
    for (auto& c : all)
        if (!c.error.starts_with("invalid args")) out.push_back(std::move(c));
    return out;
}

// The row's command invoked with its script in place of git.
struct ScriptedCall {
    std::shared_ptr<FakeGit> git;
    ipc::Reply reply;
};
inline ScriptedCall call_scripted(const Case& c) {
    auto fake = std::make_shared<FakeGit>(c.script);
    ScopedGitRunner scoped(fake);
    IpcClient client;
    auto reply = client.invoke(c.command, c.payload);
    return {fake, std::move(reply)};
}

}  // namespace vantorel::testing::git_cases
