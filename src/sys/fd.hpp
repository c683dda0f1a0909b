#pragma once
// The descriptor owner lives in util, below every module that opens files.
#include "util/fd.hpp"

namespace vantorel::sys {

using util::Fd;

}  // namespace vantorel::sys
