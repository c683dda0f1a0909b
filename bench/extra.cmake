# The reference window of bench/memory-startup: GTK and WebKitGTK only.
add_executable(bench_minimal_window minimal_window/main.cpp)
target_link_libraries(bench_minimal_window PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT)
