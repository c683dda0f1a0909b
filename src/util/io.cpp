#include "util/io.hpp"

#include <fmt/format.h>

#include <cstring>

#include <unistd.h>

namespace vantorel::util {

std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

Expected<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (n < 0) return err(os_error_text(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace vantorel::util
