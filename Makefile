# The front door: every routine task is a target here.
#   make run ARGS="-root=... -port=..."   build (Release) and start the server
#   make test                             install what is missing, build with sanitizers, run every test
#   make windows                          cross-build build/windows/zelviotestingserver.exe (mingw-w64)
#   make test-windows                     the unit and engine tests and an end-to-end test under Wine
#   make macos                            cross-build the program and the tests for macOS (arm64, x86_64)
#   make fuzz SECONDS=N                   run every fuzz target N seconds on all cores (clang++)
#   make bench                            ours beside nginx, h2o, caddy and others, every row (about 8 min)
#   make bench-scaling                    the rows on 2 and 4 cores, with 10,000 idle connections, and
#                                         under other wrk set-ups (about 25 min)
#   make bench-pages                      Chromium page loads over HTTPS, HTTP/1.1 and HTTP/2, on loopback
#                                         and through a Wi-Fi-like link

GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS      := $(shell nproc 2>/dev/null || echo 2)
ARGS      ?=
SECONDS   ?= 60
# nghttp2 (and zlib for macOS) built from Debian's source packages by scripts/build-third-party, once
# per target.
THIRD_PARTY := build/third-party

# CI turns every compiler warning into an error; a local build only shows them.
WERROR    := -DZTS_WERROR=$(if $(CI),ON,OFF)

.PHONY: all deps test-deps run build test tsan bench bench-scaling bench-pages bench-slow-clients bench-h2-abuse bench-listing-memory bench-live-reload fuzz windows test-windows macos clean

all: build

deps:
	@scripts/install-deps

# GoogleTest and the clients the tests drive (curl, openssl, cadaver, Chromium, zbar).
test-deps:
	@scripts/install-deps test

build: deps
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZTS_TESTS=OFF $(WERROR)
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/zelviotestingserver $(ARGS)

test: test-deps
	cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZTS_SANITIZE=ON $(WERROR)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

# The engine tests (the concurrent load among them) under ThreadSanitizer.
tsan: test-deps
	cmake -S . -B build/tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZTS_TSAN=ON $(WERROR)
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -L 'engine|unit'

# Side-by-side benchmark against nginx, h2o, caddy and others (bench/README.md); BENCH_BEFORE=PROGRAM
# or BENCH_BEFORE_REV=REV runs an older build of ours beside the current one.
bench:
	bench/install-deps && bench/run

# The same rows on fewer cores, with idle connections held open, and under other client set-ups.
bench-scaling:
	bench/install-deps && bench/scaling

# Cold page loads of 300 and 1,000 tiles in headless Chromium, ours beside nginx, h2o and caddy.
bench-pages:
	bench/install-deps pages && bench/pages

# The other benchmarks of bench/README.md: slow clients beside nginx, listing memory, live reload.
bench-slow-clients: build
	bench/install-deps && bench/slow-clients

# HTTP/2 abuse (floods, rapid reset, stalls) against ours, nginx and h2o: a normal client's rate meanwhile.
bench-h2-abuse: build
	bench/install-deps && bench/h2-abuse

bench-listing-memory:
	bench/install-deps && bench/listing-memory

bench-live-reload: build
	bench/install-deps && bench/live-reload

# The Windows program: static, so it needs no DLL beside it (OpenSSL's only for HTTPS).
windows:
	@scripts/install-deps windows
	scripts/build-third-party windows $(THIRD_PARTY)/windows
	cmake -S . -B build/windows $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Release -DZTS_TESTS=OFF -DZTS_THIRD_PARTY_DIR=$(CURDIR)/$(THIRD_PARTY)/windows $(WERROR)
	cmake --build build/windows -j $(JOBS)
	tests/windows/check-imports build/windows/zelviotestingserver.exe

# Cross-built tests run under Wine in a throw-away prefix, then the Windows program is compared
# with the Linux one (build/release) request by request.
test-windows: test-deps windows build
	scripts/build-third-party windows $(THIRD_PARTY)/windows
	cmake -S . -B build/windows-tests $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Debug -DZTS_THIRD_PARTY_DIR=$(CURDIR)/$(THIRD_PARTY)/windows $(WERROR)
	cmake --build build/windows-tests -j $(JOBS)
	scripts/build-windows-openssl build/windows-openssl
	tests/windows/with-wine sh -c '(cd build/windows-tests && ctest --output-on-failure -j $(JOBS) --timeout 600) && \
		timeout 900 tests/windows/e2e-under-wine build/windows/zelviotestingserver.exe build/release/zelviotestingserver \
		build/windows-openssl'


# The macOS program and test binaries for both processors, cross-built with zig's clang; they cannot
# run here. Warnings are errors even outside CI: building cleanly is all that this build shows.
MACOS_TARGETS := aarch64-macos x86_64-macos
macos:
	@scripts/install-deps macos
	@set -e; for target in $(MACOS_TARGETS); do \
		echo "== $$target"; \
		scripts/build-third-party $$target $(THIRD_PARTY)/$$target; \
		cmake -S . -B build/$$target $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/zig-macos.cmake \
			-DZTS_MACOS_TARGET=$$target -DCMAKE_BUILD_TYPE=Release -DZTS_WERROR=ON \
			-DZTS_THIRD_PARTY_DIR=$(CURDIR)/$(THIRD_PARTY)/$$target; \
		cmake --build build/$$target -j $(JOBS); \
	done

fuzz:
	@scripts/install-deps test fuzz
	cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DZTS_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_request_head fuzz_connection fuzz_parsers fuzz_headers fuzz_deadline_list fuzz_http2
	tests/fuzz/run-fuzzers build/fuzz $(SECONDS) $(JOBS)

clean:
	rm -rf build
