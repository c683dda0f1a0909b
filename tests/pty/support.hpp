#pragma once
// What a release must leave behind (no child of ours, zombie or alive, and the
// same open descriptors as before), and a scoped change of our environment.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::testing {

inline std::set<int> open_fds() {
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    const int own = ::dirfd(d);
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::stoi(e->d_name);
        if (fd != own) out.insert(fd);
    }
    ::closedir(d);
    return out;
}

struct ChildProc {
    int pid;
    char state;  // 'Z' for a zombie
};

// Every process whose parent is this one.
inline std::vector<ChildProc> children_of_self() {
    std::vector<ChildProc> out;
    const int self = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == self) out.push_back({std::stoi(e->d_name), state});
    }
    ::closedir(d);
    return out;
}

// A paste of `size` bytes in lines of 80: a terminal in line mode takes only
// a few kilobytes of it until the program reads.
inline std::string pasted_lines(size_t size) {
    std::string out(size, 'x');
    for (size_t i = 79; i < size; i += 80) out[i] = '\n';
    return out;
}

// Sets (or, with nullptr, unsets) one variable of our own environment for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace vantorel::testing
