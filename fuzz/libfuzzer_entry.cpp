// One libFuzzer program per target, chosen when it is built.
#include "fuzz/targets.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto* target = vantorel::fuzz::find_target(VANTOREL_FUZZ_TARGET);
    if (!target) vantorel::fuzz::broken("unknown target " VANTOREL_FUZZ_TARGET);
    target->run(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
