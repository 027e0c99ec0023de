# The front door: every routine task is a target here.
#   make run ARGS="-root=... -port=..."   build (Release) and start the server
#   make test                             install what is missing, build with sanitizers, run every test
#   make fuzz SECONDS=N                   run every fuzz target N seconds on all cores (clang++)

GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS      := $(shell nproc 2>/dev/null || echo 2)
ARGS      ?=
SECONDS   ?= 60

.PHONY: all deps run build test fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZTS_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/zelviotestingserver $(ARGS)

test: deps
	cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZTS_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

fuzz: deps
	cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DZTS_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_request_head fuzz_connection fuzz_parsers
	tests/fuzz/run-fuzzers build/fuzz $(SECONDS) $(JOBS)

clean:
	rm -rf build
