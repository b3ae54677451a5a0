# The two set-up commands of a fresh machine are `make sim` and `make check`;
# each installs what is missing, configures and builds first.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=
ifdef CI
CMAKE_ARGS += -DKIV_WERROR=ON
endif

.PHONY: all setup configure build sim sim-stop check bench faults clean
.PHONY: setup-cross cross check-cross cross-sizes
.PHONY: asan check-asan tsan check-tsan fuzz-build fuzz

all: build

setup:
	@sh scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Starts the whole router on the simulated device; Ctrl-C stops it and
# removes its processes and message queues.
sim: build
	$(BUILD)/bin/kivsim run

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The same tests with AddressSanitizer + UndefinedBehaviorSanitizer, and the
# threaded daemons' tests with ThreadSanitizer, each in a build dir of its own.
# A report from any process (a test, or a daemon or simulator it started)
# fails the run: reports go to files in the build dir, listed at the end.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
TSAN_LABELS ?= :(dtu|lte|io|mcu_sim|modem_sim|cloud|cloud_sim)$$

# -O1 and line tables: readable reports, and a quicker build than -O2 -g.
# Warnings are the normal build's business: at -O1 with instrumentation GCC
# warns about code it cannot see through, so -Werror stays off here.
SAN_CMAKE_ARGS = $(filter-out -DKIV_WERROR=ON,$(CMAKE_ARGS))
SAN_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(SAN_FLAGS) \
	  -DKIV_SANITIZE_ADDRESS=ON -DKIV_BUILD_BENCH=OFF $(SAN_CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

check-asan: asan
	sh scripts/check-sanitized.sh address $(ASAN_BUILD) -j $(JOBS) -LE asan-known-fault

tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SAN_FLAGS) \
	  -DKIV_SANITIZE_THREAD=ON -DKIV_BUILD_BENCH=OFF $(SAN_CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

check-tsan: tsan
	sh scripts/check-sanitized.sh thread $(TSAN_BUILD) -j $(JOBS) -L '$(TSAN_LABELS)'

# libFuzzer targets (clang) over the parsers that take outside input; every
# library they link is built with coverage feedback and ASan/UBSan in
# $(FUZZ_BUILD). `make fuzz FUZZ_SECONDS=N` runs each target N seconds on a
# copy of its seed corpus; a crash stops the run and leaves its input there.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz-build: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja $(SAN_FLAGS) \
	  -DKIV_FUZZ=ON $(SAN_CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	sh fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	sh bench/run.sh $(BUILD)

# Faults applied one by one to the whole simulated device, and what it takes
# to be whole again (README.md, "Fault matrix"); FAULTS_ARGS e.g. --hold 30.
faults: build
	bash bench/faults.sh $(BUILD) $(FAULTS_ARGS)

clean:
	rm -rf $(BUILD)

# The router's CPU (32-bit little-endian MIPS): every program, the simulators
# and the tests built with the mipsel cross compilers in $(CROSS_BUILD); the
# unit tests run under qemu-mipsel.
CROSS_BUILD ?= build-mipsel

setup-cross:
	@sh scripts/setup-cross.sh

cross: setup-cross
	cmake -S . -B $(CROSS_BUILD) -G Ninja \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mipsel.cmake \
	  -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)

check-cross: cross
	cd $(CROSS_BUILD) && ctest -L unit --output-on-failure -j $(JOBS) --timeout 600

# Stripped size of every deliverable for mipsel.
cross-sizes: cross
	@sh scripts/cross-sizes.sh $(CROSS_BUILD)
