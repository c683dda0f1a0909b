#pragma once
// One running instance per home. Two would share one database, one set of
// stores and one hook socket, and each one's clean-up would take the other's
// files. The instance holds a record lock on `instance.lock` in the data
// folder: a lock of the process (fcntl), so the owner watch forked from it
// never holds it on, and it goes with the process however that ends. Beside
// it, `instance.sock` takes a later start's request to bring the window
// forward. No window-system type here: the window layer answers requests.
#include "util/expected.hpp"
#include "util/fd.hpp"

#include <sys/types.h>

#include <chrono>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantorel::program {

// This process is the home's instance while `lock` stays open.
struct InstanceClaim {
    util::Fd lock;
    // Listening, non-blocking; not valid when the socket could not be made
    // (the claim holds all the same).
    util::Fd requests;
};

// The instance that holds the lock; pid 0 when the system does not say.
struct OtherInstance {
    pid_t pid = 0;
};

using InstanceCheck = std::variant<InstanceClaim, OtherInstance>;

// Takes the lock in `dir` (created when missing), or names its holder. A
// socket left by an instance that ended is replaced. What stands at either
// path that is not a plain file, nor a socket, (a FIFO, a folder, a link) is
// moved aside under a name of its own, logged, and the claim tried again:
// left there it would keep every start from the lock, and each would run
// unguarded.
util::Expected<InstanceCheck> claim_instance(const std::filesystem::path& dir);

// How long a later start waits for the instance to answer its request.
inline constexpr std::chrono::milliseconds kForwardAnswerLimit{5000};

// Asks the instance of `dir` to bring its window forward, passing the
// desktop's start-up id (may be empty), and waits up to `answer_within`
// for its answer: an instance that is stopped or hung takes the request
// but never answers, and the user must hear of that.
util::Expected<void> ask_to_come_forward(const std::filesystem::path& dir, std::string_view startup_id,
                                         std::chrono::milliseconds answer_within = kForwardAnswerLimit);

// The instance's answer once a request has been taken; never blocks.
void answer_forward_request(int fd);

// The start-up id this start was given by the desktop, if any.
std::string own_startup_id();

// The start-up id a request's bytes carry (empty when it has none), or
// nullopt when they are no request. A line of its own: "forward ID\n".
std::optional<std::string> forward_request_id(std::string_view received);

// A request never needs more than this.
inline constexpr std::size_t kMaxForwardRequest = 512;

}  // namespace vantorel::program
