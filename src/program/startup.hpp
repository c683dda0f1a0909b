#pragma once
// The order in which the process comes up, up to the window layer.
#include "shell/builder.hpp"
#include "util/expected.hpp"

#include <array>
#include <filesystem>
#include <string_view>

namespace vantorel::program {

// Start-up steps up to (not including) building the context and the app:
// migration list, login-shell PATH, the six shared objects, the plugins,
// the setup step and the dispatcher.
shell::Builder prepare_builder();

// The six shared objects, in registration order.
void register_shared_state(shell::Builder& builder);

// Turns the vault password into its 32-byte key (Argon2id).
std::array<unsigned char, 32> hash_vault_password(std::string_view password);

// Runs once the loop is ready: registers the updater (its failure is the
// step's error and ends start-up), rewrites the notify script and starts the
// hook listener task.
util::Expected<void> setup_step(runtime::App& app);

// Makes this process the subreaper of its descendants, ends what runs that
// did not exit cleanly left in `dir`, and records this run's groups there.
void track_processes(const std::filesystem::path& dir);

}  // namespace vantorel::program
