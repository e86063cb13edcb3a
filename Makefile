# Thin wrapper over CMake. build/ holds the release build (programs in build/bin/), build/asan/
# the sanitizer build that the tests use.
JOBS ?= $(shell nproc)
BUILD_DIR := build
ASAN_DIR := build/asan
CMAKE_ARGS ?=
# A compiler cache, when installed, shares objects between builds and checkouts of the tree.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
CMAKE_ARGS += -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 5G
endif

.PHONY: all deps build run test bench package powercut clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF $(CMAKE_ARGS)

$(ASAN_DIR)/CMakeCache.txt:
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DPEXA_SANITIZE=ON -DBUILD_TESTING=ON $(CMAKE_ARGS)

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-demo

test: deps $(ASAN_DIR)/CMakeCache.txt $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS)
	# The install tests package the release build: built here with every core, not inside a test.
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pexa-client
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pexa-client-operator-pin
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pexa-admin-sim
	@scripts/run-tests $(ASAN_DIR)

# The benchmark programs are outside `all`, so only this target builds them.
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pexa_benchmarks
	@scripts/run-benchmarks $(BUILD_DIR)

# The Debian package build/pexa-client_<version>_<arch>.deb of the release build, checked by lintian
# (kept while what goes into it is unchanged). Only the program and the operator PIN command go
# into the package, so only they are built.
package: deps $(BUILD_DIR)/CMakeCache.txt
	# One target a call: the first regenerates a build tree older than a new target.
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pexa-client
	cmake --build $(BUILD_DIR) -j $(JOBS) --target pexa-client-operator-pin
	@packaging/release-package $(BUILD_DIR)

# Power cuts under the installed kiosk in a qemu machine (tests/install/powercut_test.sh), CUTS of
# them in turn during an order burst, a catalogue sync and settings writes; prints the figures.
CUTS ?= 50
powercut: deps
	@tests/install/powercut_test.sh . $(CUTS)

clean:
	rm -rf $(BUILD_DIR)
