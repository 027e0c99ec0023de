# The front door: every routine task is a target here.
#   make run ARGS="-root=... -port=..."   build (Release) and start the server
#   make test                             install what is missing, build with sanitizers, run every test

GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS      := $(shell nproc 2>/dev/null || echo 2)
ARGS      ?=

.PHONY: all deps run build test tsan bench clean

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

# The engine tests (the concurrent load among them) under ThreadSanitizer.
tsan: deps
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZTS_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -L 'engine|unit'

# Side-by-side benchmark against nginx and others (bench/README.md).
bench:
	bench/install-deps && bench/run

clean:
	rm -rf build
