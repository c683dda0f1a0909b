# The two entry points: `make run` and `make test`. Both install what is
# missing first, then build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Files are compiled in batches of eight (a unity build): the heavy headers'
# templates are instantiated once per batch, not once per file, which takes
# well over half the compile time off a fresh build. On CI only line tables
# are kept: a third less compile time and much smaller objects to link, and
# backtraces still name files and lines.
CONFIGURE = cmake -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
	$(if $(CI),-DVANTOREL_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") $(CMAKE_FLAGS)
# Built with AddressSanitizer next to the main build: the command and git
# tests and those of the subsystems that run tasks and threads (dev servers,
# agent runs, hooks, checkpoints, worktrees, project tools), where a value destroyed twice
# would otherwise pass unnoticed.
SANITIZED_TESTS = tests_program tests_git tests_agents tests_processes tests_hooks tests_checkpoint tests_providers \
	tests_workstreams tests_plugins tests_provider_api tests_files tests_tools tests_shell

.PHONY: deps configure build sanitized run test clean

deps:
	./scripts/install-deps

configure: deps
	$(CONFIGURE) -B $(BUILD)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

sanitized: deps
	$(CONFIGURE) -B $(BUILD)-asan -DVANTOREL_SANITIZE=address -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
		-DVANTOREL_SANITIZED_TESTS="$(SANITIZED_TESTS)"
	cmake --build $(BUILD)-asan -j $(JOBS) --target vantorel_sanitized_tests

run: build
	$(BUILD)/vantorel

test: build sanitized
	SANITIZED_TESTS="$(SANITIZED_TESTS)" ./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD)-asan
