#pragma once
// Every exact text the dev-server layer answers with or prints; the tests pin
// them. Templates take their values in order through fmt.
namespace vantorel::processes::msg {

// Starting and stopping (server.cpp).
inline constexpr const char* kAlreadyRunning = "Dev server already running for this project";
inline constexpr const char* kNotRunning = "No dev server running for this project";
inline constexpr const char* kCannotAllocatePort = "Cannot allocate port: {}";
inline constexpr const char* kEmptyCommand = "Empty command";
inline constexpr const char* kCannotFind = "Cannot find '{}': {}";
inline constexpr const char* kFailedToSpawn = "Failed to spawn: {}";
// The shared-packages link, which git must never see.
inline constexpr const char* kLogLinkNotMade =
    "[vantorel] {} was not linked to the shared packages: git could not be told to ignore it ({})";
inline constexpr const char* kLogLinkNotExcluded = "[vantorel] {} could not be kept out of git: {}";
inline constexpr const char* kLogStaleExcludes =
    "[vantorel] the info/exclude lines of links gone from {} could not be removed: {}";

// Events (server.cpp, reader.cpp).
inline constexpr const char* kStarting = "Starting: {}";
inline constexpr const char* kReady = "Server ready on port {}";
inline constexpr const char* kReadyUrl = "http://localhost:{}";
inline constexpr const char* kExited = "Process exited with code {}";
inline constexpr const char* kStopped = "Server stopped";

// Error buffer and monitoring (error_buffer.cpp, commands.cpp).
inline constexpr const char* kSummary = "{} errors, {} warnings in last {} min";
inline constexpr const char* kNoBufferSummary = "0 errors, 0 warnings";
inline constexpr const char* kMonitoringSwitched = "[vantorel] error monitoring: {}";

// Preview windows (preview.cpp).
inline constexpr const char* kInvalidUrl = "Invalid URL: {}";
inline constexpr const char* kInvalidLabel = "Invalid label: {}";
inline constexpr const char* kPreviewFailed = "Failed to create preview window: {}";
inline constexpr const char* kEmptyUrl = "empty input";
inline constexpr const char* kNotWebUrl = "a preview shows only http and https addresses";
inline constexpr const char* kNoWindowHost = "no window layer is running";

}  // namespace vantorel::processes::msg
