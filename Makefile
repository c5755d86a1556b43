# Thin wrappers: every target installs what is missing, then drives CMake.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc)
DATA       ?= data
PREFIX     ?= /usr/local
# More server options for `make run`, after the built-in ones: the later option wins.
ARGS       ?=
# CI builds every tree with warnings as errors; a local build only shows them.
WERROR     ?= $(if $(CI),ON,OFF)

.PHONY: all setup configure build build-all install asan tsan test unit run bench fuzz-build \
	fuzz-check fuzz clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_WERROR=$(WERROR) >/dev/null

# The server alone, for `make run` and `make install`; `make test` builds the rest.
build: configure
	@cmake --build $(BUILD) --target kestro

# Every default target of the Release tree: what its tests run.
build-all: configure
	@cmake --build $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Unit tests again under AddressSanitizer and UBSan, in a tree of their own.
asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON -DKESTRO_WERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN_BUILD) --target kestro_tests fuzzers

# A ThreadSanitizer tree: the unit tests, and the server that an end-to-end test drives
# with concurrent sessions.
tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_TSAN=ON -DKESTRO_WERROR=$(WERROR) >/dev/null
	@cmake --build $(TSAN_BUILD) --target kestro kestro_tests

test: build-all asan tsan fuzz-check
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) --timeout 300
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j$(JOBS) --timeout 300

unit: configure
	@cmake --build $(BUILD) --target kestro_tests
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L unit

run: build
	@mkdir -p $(DATA)
	./$(BUILD)/kestro -addr :2222 -host-key $(DATA)/host_ed25519 $(ARGS)

# Every benchmark program without arguments, then the load generator at a small size
# (README.md, "Load generator", has the full-size commands).
bench: build
	@cmake --build $(BUILD) --target benches
	@for b in $(BUILD)/bench/*; do \
	  case "$$b" in */kestro_load) ;; *) [ -x "$$b" ] && "$$b" || true ;; esac; \
	done
	@$(BUILD)/bench/kestro_load --server $(BUILD)/kestro --seconds 60 \
	  --logins 50 --idle-sessions 100 --idle-seconds 5 --echo-lines 40 --echo-sessions 10 \
	  --members 100 --rate 10 --fanout-seconds 5 --drain-seconds 3
	@$(BUILD)/bench/kestro_load --server $(BUILD)/kestro --scenario echo --echo-rate 0 \
	  --echo-sessions 1 --echo-lines 1000 --echo-idle-seconds 1 --seconds 30

# The clang tree of the fuzz targets, linked with libFuzzer. Coroutines: clang 14 does not
# tell Asio it has them, and UBSan's function check cannot be emitted for split coroutine
# bodies. Warnings are errors in CI here too, so a clang-only warning fails like g++'s.
FUZZ_FLAGS := -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined \
	-fno-sanitize=function -fno-sanitize-recover=undefined -DASIO_HAS_CO_AWAIT=1

fuzz-build:
	@scripts/setup fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++ -DKESTRO_FUZZ=ON -DKESTRO_WERROR=$(WERROR) \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers

# What `make test` runs of the clang tree: each target once over every seed of
# fuzz/corpus/<name>, so that a break only clang sees, in the build or at run time, fails
# CI. Files given one by one are only run: libFuzzer neither mutates nor writes them.
fuzz-check: fuzz-build
	@for src in fuzz/*.cpp; do \
	  n=$$(basename $$src .cpp); [ $$n = replay_main ] && continue; \
	  seeds=$$(find fuzz/corpus/$$n -type f 2>/dev/null | sort); \
	  [ -n "$$seeds" ] || { echo "fuzz-check: no seeds in fuzz/corpus/$$n"; exit 1; }; \
	  echo "fuzz-check: $$n over $$(echo "$$seeds" | wc -l) seeds"; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$n $$seeds >$(FUZZ_BUILD)/check-$$n.log 2>&1 || \
	    { cat $(FUZZ_BUILD)/check-$$n.log; exit 1; }; \
	done

# libFuzzer on every fuzz target for FUZZ_SECONDS each. New inputs go to
# $(FUZZ_BUILD)/corpus, crashes to $(FUZZ_BUILD)/artifacts; the seeds in fuzz/corpus are
# only read. fuzz/<name>.dict, where there is one, gives libFuzzer the target's words.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/artifacts
	@for src in fuzz/corpus/*/; do \
	  n=$$(basename $$src); mkdir -p $(FUZZ_BUILD)/corpus/$$n; \
	  echo "fuzz: $$n for $(FUZZ_SECONDS) s"; \
	  dict=""; [ -f fuzz/$$n.dict ] && dict=-dict=fuzz/$$n.dict; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$n -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$dict \
	    -artifact_prefix=$(FUZZ_BUILD)/artifacts/$$n- $(FUZZ_BUILD)/corpus/$$n $$src || exit 1; \
	done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
