# The README's two commands: `make run` and `make test`. Both install what
# they need first (scripts/install-deps is idempotent).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
FUZZ_SECONDS ?= 10

.PHONY: all deps build test test-cpp test-frontend fuzz-smoke fuzz bench run clean frontend

all: build

deps:
	@scripts/install-deps

# The page's packages, installed again whenever the lock file changes.
FRONTEND_PACKAGES := frontend/node_modules/.package-lock.json
$(FRONTEND_PACKAGES): frontend/package.json frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	@touch $@

# The page, built into frontend/dist for embedding into the program.
frontend: $(FRONTEND_PACKAGES)
	cd frontend && npm run build

# Release-style build of the program.
build: deps frontend
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF
	cmake --build $(BUILD)/release -j $(JOBS)

# Every test: C++ under AddressSanitizer and UndefinedBehaviorSanitizer, a
# short run of each fuzz target, and the page's suites.
test: deps
	$(MAKE) frontend
	$(MAKE) test-cpp
	$(MAKE) fuzz-smoke
	$(MAKE) test-frontend

# The program embeds the built page: `make frontend` comes first. The bench
# targets are built too (not run), so a change that breaks one fails here.
# Shared libraries halve the build's size on disk.
test-cpp:
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_BENCH=ON \
	  -DMORVANE_SHARED_LIBS=ON
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The page: a clean install, the type check, Vitest, then the Playwright suite
# in Debian's Chromium against the freshly built page.
test-frontend:
	cd frontend && npm ci --no-audit --no-fund
	cd frontend && npm run typecheck
	cd frontend && npm test
	cd frontend && npm run build
	cd frontend && $(if $(wildcard $(BUILD)/test/main/morvane),MORVANE_BINARY=$(CURDIR)/$(BUILD)/test/main/morvane) npm run test:e2e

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

# The start bench runs the program, which embeds the page.
bench: deps
	$(MAKE) frontend
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANE_TESTS=OFF -DMORVANE_BENCH=ON
	cmake --build $(BUILD)/bench -j $(JOBS) --target bench_targets
	scripts/run-benchmarks $(BUILD)/bench

# Builds the program with the page and starts it: its desktop window when a
# display is there (DISPLAY or WAYLAND_DISPLAY), else the page served on
# 127.0.0.1 with the address to open printed (MORVANE_DEBUG_HTTP_SHELL=1
# chooses that too).
run: build
	$(BUILD)/release/main/morvane

clean:
	rm -rf $(BUILD)
