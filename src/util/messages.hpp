#pragma once
// The texts of util: the causes a read of another program's file fails with.
namespace vantorel::util::msg {
inline constexpr const char* kNotRegularFile = "not a regular file";
inline constexpr const char* kFileTooLarge = "the file is larger than {}";
inline constexpr const char* kFileIsLink = "the file is a symbolic link";
inline constexpr const char* kLeavesFolder = "the path leads out of its folder";
}  // namespace vantorel::util::msg
