#pragma once
// PWD of a child: the folder it starts in. Some tools work in $PWD rather
// than in their working folder, so a PWD inherited from us (the folder the
// program was started from) would send their writes there.
#include "sys/process.hpp"

#include <optional>
#include <string>

namespace vantorel::sys {

// Sets PWD in `env` to the absolute name of the folder a child started with
// `cwd` enters (our own working folder when there is none): the name as
// given, without "." or ".." parts, when it names that folder, else its real
// path. A PWD already in `env` stays only when it names that folder that
// way. PWD is removed when the folder cannot be found (the start fails then).
void set_working_folder_variable(EnvMap& env, const std::optional<std::string>& cwd);

}  // namespace vantorel::sys
