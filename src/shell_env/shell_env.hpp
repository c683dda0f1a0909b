#pragma once
// The user's login-shell PATH, asked once per process, and the program
// look-up and child environment built from it.
#include "util/expected.hpp"

#include <map>
#include <optional>
#include <string>

namespace vantorel::shell_env {

// Computed on first use under a run-once guard; never changes afterwards.
const std::string& SHELL_PATH();

std::string resolve_shell_path();
std::string build_fallback_path();
util::Expected<std::string> resolve_binary(const std::string& name);
std::map<std::string, std::string> build_spawn_env(const std::map<std::string, std::string>& env);

// The same algorithms over injected inputs, for tests and callers that
// already hold the values. `shell`/`home` are nullopt when unset or not
// valid Unicode.
std::string resolve_shell_path_with(const std::optional<std::string>& shell, const std::optional<std::string>& home);
std::string build_fallback_path_with(const std::optional<std::string>& home);
util::Expected<std::string> resolve_binary_in(const std::string& name, const std::string& path);
std::map<std::string, std::string> build_spawn_env_with(const std::map<std::string, std::string>& env,
                                                        const std::string& shell_path,
                                                        const std::optional<std::string>& home);

// An environment variable when set and valid UTF-8.
std::optional<std::string> env_var(const char* name);

}  // namespace vantorel::shell_env
