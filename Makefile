# The two commands users and CI rely on: `make demo` and `make test`.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN := -G Ninja

RELEASE_DIR := build/release
ASAN_DIR := build/asan
TSAN_DIR := build/tsan

.PHONY: all deps build test test-asan test-tsan demo install bench clean

all: build

deps:
	@scripts/install-deps

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

# The optimised binary lands at build/release/zerav.
build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target zerav fake-relay fake-forge

test: deps test-asan test-tsan

test-asan:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZERAV_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The concurrency tests of the services under ThreadSanitizer.
test-tsan:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DZERAV_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -R '$(TSAN_TESTS)'

# The services and the layers they run on: threads, streams, signals, child processes.
TSAN_TESTS := ^(DispatcherE2E|DispatcherConcurrencyTest|DrainTest|ApiTest|RoutingTest|MatrixRoutingTest|WakeupE2E|NotifyE2E|DispatchRouterTest|PiRPCBackendTest|RelayTest|ThoughtsStream|ThoughtsHandler|MatrixSync|Http|FakeHttpPeer|Process|Fifo|SignalWatcher|PendingQueueTest)

demo: build
	@scripts/demo $(RELEASE_DIR)

install: build
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

bench:
	@scripts/install-deps bench
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DZERAV_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS) --target zerav fake-relay bare-startup bench-startup dispatch-bench
	@bench/run build/bench

clean:
	rm -rf build
