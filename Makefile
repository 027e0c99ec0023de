# The front door: every routine task is a target here.
#   make run ARGS="-root=... -port=..."   build (Release) and start the server
#   make test                             install what is missing, build with sanitizers, run every test

GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS      := $(shell nproc 2>/dev/null || echo 2)
ARGS      ?=

.PHONY: all deps run build test bench clean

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

bench:
	bench/install-deps && bench/run

clean:
	rm -rf build
