# make run   install what is missing, build, start the desktop application
# make test  install what is missing, build with sanitizers, run every test
# make bench build optimised and run the benchmarks
# make soak  build optimised and run the 60 s terminal soak
JOBS ?= $(shell nproc)
RELEASE := build/release
TESTTREE := build/test

.PHONY: all deps build run test bench soak clean fuzz fuzz-smoke

all: build

deps:
	@bash deps/install.sh

$(RELEASE)/build.ninja: CMakeLists.txt
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_TESTS=OFF

$(TESTTREE)/build.ninja: CMakeLists.txt
	cmake -S . -B $(TESTTREE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELT_SANITIZE=ON -DQUELT_TESTS=ON

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found: starting Quelt under Xvfb (xvfb-run)."; \
	  xvfb-run -a -s "-screen 0 1600x1000x24" $(RELEASE)/quelt; \
	else \
	  $(RELEASE)/quelt; \
	fi

test: deps $(TESTTREE)/build.ninja
	cmake --build $(TESTTREE) -j $(JOBS)
	cd $(TESTTREE) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	@if [ -n "$(QUELT_FUZZ)" ]; then $(MAKE) fuzz-smoke; fi

# The release tree with the backend harness too (build/release/quelt_ui_harness), for command
# timings through POST /invoke on an optimised build without sanitizers.
bench: deps $(RELEASE)/build.ninja
	cmake -S . -B $(RELEASE) -DQUELT_HARNESS=ON
	cmake --build $(RELEASE) -j $(JOBS)
	@bash bench/run.sh $(RELEASE)

# The terminal soak, then the load run of phones and tunnel streams, on the optimised build: bytes
# checked, get_config latency, memory. make soak SOAK_SECONDS=10 for a short try.
SOAK_SECONDS ?= 60
soak: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target bench_soak bench_phone_soak
	$(RELEASE)/bench/bench_soak $(SOAK_SECONDS)
	$(RELEASE)/bench/bench_phone_soak $(SOAK_SECONDS)

clean:
	rm -rf build

# The fuzz tree: clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer.
# make fuzz [TARGET=json] [SECONDS=600]: long runs on the tree's growing corpus (every target
# when TARGET is not given); make fuzz-smoke: every target for 60 s on its seeds alone.
# An input over FUZZ_TIMEOUT seconds (1 unless given) is a hang; FUZZ_MAX_LEN bounds input sizes.
FUZZTREE := build/fuzz
SECONDS ?= 600
FUZZ_JOBS ?= 3

$(FUZZTREE)/build.ninja: CMakeLists.txt
	cmake -S . -B $(FUZZTREE) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DQUELT_FUZZ=ON -DQUELT_TESTS=OFF

fuzz: deps $(FUZZTREE)/build.ninja
	@bash tests/fuzz/run.sh $(FUZZTREE) $(SECONDS) $(FUZZ_JOBS) long $(TARGET)

fuzz-smoke: deps $(FUZZTREE)/build.ninja
	@bash tests/fuzz/run.sh $(FUZZTREE) 60 $(FUZZ_JOBS) smoke
