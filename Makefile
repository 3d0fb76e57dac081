# make run        installs what is missing, builds camapp and the tools of the
#                 README's "Try it", and runs camapp on the host platform
# make test       installs what is missing, builds and runs every test
# make test-asan  the unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#                 (build-asan/, clang; the same tree holds the libFuzzer harnesses)
# make test-tsan  the unit tests under ThreadSanitizer (build-tsan/); not the
#                 fuzz replays (one thread each; make fuzz and make test-asan
#                 run them under AddressSanitizer) nor the programs that start
#                 no threads (label no_threads)
# make fuzz       runs each libFuzzer harness of build-asan/ on its kept corpus:
#                 FUZZ_SECONDS each, or by default FUZZ_BUDGET seconds (120) shared
#                 among them, at least 10 s each
# make asan-build, tsan-build  only build those trees
# make format-check  clang-format check of the lines changed since the recorded base
# make bench      builds the benchmarks and runs them one after another, each
#                 printing its figures, the last line the one it is known by
#                 (BENCHES="ring fec" runs some; av_vs_srt and live_view need
#                 root); scripts/run-bench
BUILD ?= build
JOBS ?= $(shell nproc)
# CTest counts quarter cores: a test's PROCESSORS are the quarter cores it
# keeps busy (cmake/camapp.cmake).
TEST_SLOTS = $(shell echo $$((4 * $(JOBS))))
SAN_CTEST_ARGS ?= -L unit
# Cases per process in the sanitizer trees (the main tree's is 8): there a
# process start costs over half a CPU-second: with 8, the two runs side by
# side on 6 cores took 319 s and 1,773 CPU-seconds; with 16, 281 s and 1,599.
SAN_SHARD_CASES ?= 16
# What the sanitizer builds build: what the unit-labelled tests need.
SAN_TARGET ?= unit_tests
FUZZ_SECONDS ?= auto
CMAKE_GEN = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test asan-build test-asan tsan-build test-tsan fuzz format-check bench clean
all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# What scripts/run starts (the program, the command-executor service, whose
# stand-ins come with the configure step, and the QR-code reader) and the
# tools the README's "Try it" uses beside it (fake-cloud too comes with the
# configure step). One line: the README test reads it.
RUN_TARGETS = camapp camapp-exec scan_yuv lan-client kite-master kite-viewer dettrack-run
run: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@BUILD=$(BUILD) scripts/run

# A unit program's shards run its cases; its single cases (label case) are
# there to be run by name. A shard whose cases skipped passes, so every run
# ends with the skipped cases by name (scripts/test-skips), whatever its outcome.
# A shard passes too when the code it tests exits 0 halfway, or when its
# cases were skipped as a whole: the same step holds each test that ran to
# the cases the tree's registry lists for it, and fails the run on any that
# neither passed nor skipped. A selection that finds no test fails. So does
# any run of a tree where a test file or fuzz harness is compiled into no
# registered program, and a selection whose -R names a test it did not run
# (the step is handed the run's selection).
CTEST_RUN = ctest --output-on-failure --no-tests=error --output-junit Testing/ctest-junit.xml
SKIPS = $(CURDIR)/scripts/test-skips .
test: build
	@cd $(BUILD) && rc=0 && { $(CTEST_RUN) -j $(TEST_SLOTS) -LE '^case$$' $(CTEST_ARGS) || rc=$$?; } && { $(SKIPS) -- -LE '^case$$' $(CTEST_ARGS) || [ $$rc != 0 ] || rc=1; exit $$rc; }

asan-build: deps
	@cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCAM_FUZZ=ON -DCAM_SHARD_CASES=$(SAN_SHARD_CASES) >/dev/null
	@cmake --build build-asan -j $(JOBS) --target $(SAN_TARGET) fuzz_targets

test-asan: asan-build
	@cd build-asan && export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 && \
	  rc=0 && { $(CTEST_RUN) -j $(TEST_SLOTS) $(SAN_CTEST_ARGS) $(CTEST_ARGS) || rc=$$?; } && { $(SKIPS) -- $(SAN_CTEST_ARGS) $(CTEST_ARGS) || [ $$rc != 0 ] || rc=1; exit $$rc; }

tsan-build: deps
	@cmake -S . -B build-tsan $(CMAKE_GEN) -DCAM_SANITIZE=thread -DCAM_SHARD_CASES=$(SAN_SHARD_CASES) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(SAN_TARGET)

test-tsan: tsan-build
	@cd build-tsan && export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/support/tsan.supp && \
	  rc=0 && { $(CTEST_RUN) -j $(TEST_SLOTS) $(SAN_CTEST_ARGS) -LE 'fuzz|no_threads' $(CTEST_ARGS) || rc=$$?; } && { $(SKIPS) -- $(SAN_CTEST_ARGS) -LE 'fuzz|no_threads' $(CTEST_ARGS) || [ $$rc != 0 ] || rc=1; exit $$rc; }

fuzz: asan-build
	@scripts/run-fuzz build-asan $(FUZZ_SECONDS) $(JOBS) $(FUZZERS)

format-check:
	@scripts/check-format

bench: deps
	@cmake -S . -B $(BUILD) $(CMAKE_GEN) >/dev/null
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/run-bench $(BENCHES)

clean:
	rm -rf $(BUILD) build-asan build-tsan
