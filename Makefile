# The README's commands, as thin wrappers over CMake and CTest.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build test demo bench clean windows windows-test

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The suites need GoogleTest; a build configured without it looks for it once more (it may
# have been installed since) before giving up.
TESTS_BUILT = grep -q '^READER_TESTS_BUILT:INTERNAL=ON$$' $(BUILD)/CMakeCache.txt

test: $(BUILD)/CMakeCache.txt
	@$(TESTS_BUILT) || cmake $(BUILD) >/dev/null 2>&1 || true
	@$(TESTS_BUILT) || { echo "make test needs GoogleTest, which this build did not find:" \
	  "apt-get install libgtest-dev libgmock-dev (or the build in $(BUILD) has READER_BUILD_TESTS=OFF)" >&2; \
	  exit 1; }
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Only the demo and what it links; no GoogleTest needed.
demo: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target demo
	$(BUILD)/examples/demo

# The three DLLs and the test programs, cross-built for 32-bit Windows.
WINDOWS_BUILD ?= build-windows

$(WINDOWS_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake \
	  -DREADER_SIM_LINE=$(abspath $(BUILD))/sim/sim_line

windows: $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows test programs under Wine; serial lines come from the Linux build's sim_line.
windows-test: windows $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target sim_line -j $(JOBS)
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The benchmark against the raw link, in an optimised build of its own; it prints a table
# and passes or fails nothing.
BENCH_BUILD ?= build-bench

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREADER_BUILD_BENCH=ON -DREADER_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target reader_bench
	$(BENCH_BUILD)/bench/reader_bench $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
