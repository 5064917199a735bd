# Two entry points: `make run` (set up, build, run the main job) and `make test`
# (set up, build, run the default test suite, then the file-format tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the window tests under a virtual display);
# `make fuzz` runs the file-reader fuzzers briefly.
JOBS   ?= $(shell nproc)
BUILD  ?= build
ASAN   ?= build-asan
FUZZ   ?= build-fuzz
TSAN   ?= build-tsan
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all setup build run test test-slow asan tsan fuzz bench clean

all: build

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The main job: the engine draws a picture with the default model into out/, then enlarges it.
# PROMPT and SEED choose another picture; MODEL another model file.
PROMPT ?= a red circle on a blue background
SEED   ?= 42
MODEL  ?=
run: build
	@bash scripts/run-default.sh $(BUILD) "$(PROMPT)" $(SEED) "$(MODEL)"

# The sanitizer and fuzzing runs come first so that ctest's summary of the whole suite closes the output.
test: build
	$(MAKE) asan
	$(MAKE) tsan
	$(MAKE) fuzz
	cd $(BUILD) && ctest -LE 'slow|gui' -j $(JOBS) --output-on-failure
	cd $(BUILD) && xvfb-run -a -s '-screen 0 1440x900x24' ctest -L gui -j 2 --output-on-failure

test-slow: build
	cd $(BUILD) && ctest -L slow -j $(JOBS) --output-on-failure

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSD_SANITIZE=ON -DSD_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# Only the test programs labelled `formats` (readers of untrusted files) are built here.
asan: setup $(ASAN)/build.ninja
	cmake --build $(ASAN) -j $(JOBS) --target sd_format_tests
	cd $(ASAN) && ctest -L formats -j $(JOBS) --output-on-failure

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSD_TSAN=ON -DSD_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# The foundation's threading tests under ThreadSanitizer. Address-space randomisation is turned off
# for the run: with the kernel's wide randomisation the sanitizer's fixed memory layout may not fit.
tsan: setup $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS) --target test_threads
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 setarch $$(uname -m) -R ctest -L threads -j $(JOBS) --output-on-failure

$(FUZZ)/build.ninja:
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DSD_FUZZ=ON -DSD_SANITIZE=ON -DSD_BUILD_TESTS=OFF -DSD_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# Each libFuzzer target runs for a bounded time, seeded with its own folder fuzz/seeds/<target>.
fuzz: setup $(FUZZ)/build.ninja
	@if [ -d fuzz ]; then \
	  cmake --build $(FUZZ) -j $(JOBS) --target sd_fuzzers && \
	  for f in $(FUZZ)/fuzz/fuzz_*; do \
	    [ -x "$$f" ] || continue; n=$$(basename $$f); \
	    echo "== $$n ($(FUZZ_SECONDS) s)"; mkdir -p $(FUZZ)/corpus/$$n; \
	    $$f -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -print_final_stats=0 $(FUZZ)/corpus/$$n \
	      fuzz/seeds/$$n 2>$(FUZZ)/$$n.log \
	      || { tail -40 $(FUZZ)/$$n.log; exit 1; }; \
	  done; \
	fi

bench: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZ)
