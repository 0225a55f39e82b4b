# make demo: the program on the built-in sample share; make test: every test
# under the sanitizers. Both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_OPTS ?=

.PHONY: all installer build demo test bench fuzz clean

all: build

installer:
	@bash scripts/installer.sh

build: installer
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_TESTS=OFF $(CMAKE_OPTS) >/dev/null
	@cmake --build build -j $(JOBS)

demo: build
	@bash scripts/demo.sh

test: installer
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DSORVANE_SANITIZE=ON $(CMAKE_OPTS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

bench: installer
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

# Every fuzz harness built with clang-16 and run FUZZ_SECONDES seconds (60 by default).
fuzz:
	@JOBS=$(JOBS) bash scripts/fuzz.sh

clean:
	rm -rf build build-asan build-bench build-fuzz
