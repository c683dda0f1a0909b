# The two entry points: `make run` and `make test`. Both install what is
# missing first, then build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DVANTOREL_WERROR=ON) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/vantorel

test: build
	./scripts/run-tests $(BUILD)

clean:
	rm -rf $(BUILD)
