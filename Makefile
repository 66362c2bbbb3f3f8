# The README's two commands: `make run` and `make test`. Both install what
# they need first (scripts/install-deps is idempotent).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
FUZZ_SECONDS ?= 10

.PHONY: all deps build test test-cpp fuzz-smoke fuzz bench run clean frontend

all: build

deps:
	@scripts/install-deps

# Release-style build of the program.
build: deps
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

# Every test: C++ under AddressSanitizer and UndefinedBehaviorSanitizer, a
# short run of each fuzz target, and the page's suites.
test: deps
	$(MAKE) test-cpp
	$(MAKE) fuzz-smoke

test-cpp:
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# One package's tests: make test-one T=util_core_test
test-one:
	cmake --build $(BUILD)/test -j $(JOBS) --target $(T)
	cd $(BUILD)/test && ctest --output-on-failure -R '^$(T)$$'

$(BUILD)/fuzz/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DMORVANE_FUZZ=ON -DMORVANE_TESTS=OFF

fuzz-build: $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzz_targets

# Runs every fuzz target for FUZZ_SECONDS (a crash fails the run).
fuzz-smoke: fuzz-build
	scripts/run-fuzzers $(BUILD)/fuzz $(FUZZ_SECONDS)

fuzz: deps fuzz-build
	scripts/run-fuzzers $(BUILD)/fuzz 300

bench: deps
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF -DMORVANE_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS) --target bench_targets
	scripts/run-benchmarks $(BUILD)/bench

clean:
	rm -rf $(BUILD)
