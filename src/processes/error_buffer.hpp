#pragma once

namespace vantorel::processes::error_buffer {

// A project's bounded, de-duplicating buffer of dev-server error lines.
struct ErrorBuffer {};

}  // namespace vantorel::processes::error_buffer
