# Three entry points: `make run` (set up, build, run the main job), `make package` (set up, build, and the
# Debian package of the installed application) and `make test` (set up, build, then
# the file-format tests under AddressSanitizer and UndefinedBehaviorSanitizer and each fuzzer briefly, in
# one clang tree; the threading tests and the engine program under ThreadSanitizer; the default test
# suite; the window tests under a virtual display). `make asan`, `make fuzz` and `make tsan` run one stage.
JOBS   ?= $(shell nproc)
BUILD  ?= build
SAN    ?= build-san
TSAN   ?= build-tsan
FUZZ_SECONDS ?= 20
CMAKE_FLAGS ?=

.PHONY: all setup build run package install test test-avx2 test-slow sanitize asan tsan fuzz bench clean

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

# The Debian package of what `cmake --install` puts under the prefix: $(BUILD)/talvora_<version>_<arch>.deb.
package: build
	cd $(BUILD) && cpack -G DEB

# The application under PREFIX (default /usr/local; DESTDIR stages it elsewhere).
PREFIX ?=
install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# The sanitizer and fuzzing runs come first so that ctest's summary of the whole suite closes the output;
# each stage before the window tests reports its wall and processor time. The default suite's kernel tests run
# once more capped at AVX2 (test-avx2). A window test whose page restarted fails with WebKit's reason.
TIMED = bash $(CURDIR)/scripts/timed.sh
test:
	@$(TIMED) build $(MAKE) build
	@$(TIMED) sanitize $(MAKE) sanitize
	@$(TIMED) tsan $(MAKE) tsan
	@cd $(BUILD) && $(TIMED) suite ctest -LE 'slow|gui' -j $(JOBS) --output-on-failure
	@$(TIMED) avx2 $(MAKE) test-avx2
	@cd $(BUILD) && $(TIMED) gui xvfb-run -a -s '-screen 0 1440x900x24' ctest -L gui -LE slow -j 2 --output-on-failure

# The kernel-sensitive tests (the tensor library's, the pipeline's, the library interface's: label
# `kernels`; and the autoencoders') once more with the processor capped at AVX2: on a processor with
# AVX-512 they then take the AVX2 kernels and OpenBLAS, as on one without. On a processor without
# AVX-512 the default suite ran those routes already, and the stage says so.
AUTOENCODER_TESTS = ^[A-Za-z0-9]*(VAE|Vae|AutoEncoder|Autoencoder)[A-Za-z0-9]*\.
test-avx2:
	@if ! grep -qw avx512f /proc/cpuinfo; then echo "test-avx2: no AVX-512 here, the default suite ran the AVX2 routes"; exit 0; fi; \
	cd $(BUILD) || exit 1; export DRELM_CPU_LEVEL=avx2; status=0; \
	  ctest -L kernels -LE 'slow|gui' -j $(JOBS) --output-on-failure || status=1; \
	  ctest -R '$(AUTOENCODER_TESTS)' -LE 'slow|gui|kernels' -j $(JOBS) --output-on-failure || status=1; \
	  exit $$status

test-slow: build
	cd $(BUILD) && xvfb-run -a -s '-screen 0 1440x900x24' ctest -L slow -j $(JOBS) --output-on-failure

# One clang tree under AddressSanitizer and UndefinedBehaviorSanitizer, with libFuzzer's coverage, serves
# the test programs labelled `formats` (readers of untrusted files) and the fuzzers; only those are built.
$(SAN)/build.ninja:
	cmake -S . -B $(SAN) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DSD_SANITIZE=ON -DSD_FUZZ=ON -DSD_BUILD_BENCH=OFF $(CMAKE_FLAGS)

sanitize: setup $(SAN)/build.ninja
	cmake --build $(SAN) -j $(JOBS) --target sd_format_tests sd_fuzzers
	$(MAKE) asan fuzz

asan: setup $(SAN)/build.ninja
	cmake --build $(SAN) -j $(JOBS) --target sd_format_tests
	cd $(SAN) && ctest -L formats -j $(JOBS) --output-on-failure

# Each libFuzzer target runs for a bounded time, JOBS at once, seeded with its own folder fuzz/seeds/<target>.
fuzz: setup $(SAN)/build.ninja
	cmake --build $(SAN) -j $(JOBS) --target sd_fuzzers
	@ls $(SAN)/fuzz/fuzz_* | FUZZ_SECONDS=$(FUZZ_SECONDS) SAN=$(SAN) xargs -P $(JOBS) -I{} sh -c '\
	  n=$$(basename {}); mkdir -p $$SAN/corpus/$$n; \
	  if {} -max_total_time=$$FUZZ_SECONDS -rss_limit_mb=2048 -print_final_stats=0 $$SAN/corpus/$$n \
	      fuzz/seeds/$$n 2>$$SAN/$$n.log; then echo "== $$n ($$FUZZ_SECONDS s): no fault"; \
	  else echo "== $$n: fault"; tail -40 $$SAN/$$n.log; exit 255; fi'

$(TSAN)/build.ninja:
	cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DSD_TSAN=ON -DSD_BUILD_BENCH=OFF $(CMAKE_FLAGS)

# The foundation's threading tests and the engine program under ThreadSanitizer; a report fails the run.
# Address-space randomisation is turned off for the build (it runs the instrumented model expander) and
# the run: with the kernel's wide randomisation the sanitizer's fixed memory layout may not fit.
tsan: setup $(TSAN)/build.ninja
	setarch $$(uname -m) -R cmake --build $(TSAN) -j $(JOBS) --target sd_thread_tests
	cd $(TSAN) && TSAN_OPTIONS='halt_on_error=1 exitcode=66' setarch $$(uname -m) -R \
	  ctest -L threads -j $(JOBS) --output-on-failure

bench: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(SAN) $(TSAN)
