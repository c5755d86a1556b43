# Thin wrappers: every target installs what is missing, then drives CMake.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
DATA       ?= data

.PHONY: all setup build asan test unit run bench fuzz clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD)

# Unit tests again under AddressSanitizer and UBSan, in a tree of their own.
asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) --target kestro_tests

test: build asan
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 300
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j$(JOBS) --timeout 300

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) -L unit

run: build
	@mkdir -p $(DATA)
	./$(BUILD)/kestro -addr :2222 -host-key $(DATA)/host_ed25519

bench: build
	@cmake --build $(BUILD) --target benches
	@for b in $(BUILD)/bench/*; do [ -x "$$b" ] && "$$b" || true; done
	@KESTRO_BIN=$(BUILD)/kestro python3 bench/sessions_rss.py 300

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
