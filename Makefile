# The two set-up commands of a fresh machine are `make sim` and `make check`;
# each installs what is missing, configures and builds first.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=
ifdef CI
CMAKE_ARGS += -DKIV_WERROR=ON
endif

.PHONY: all setup configure build sim sim-stop check bench clean
.PHONY: setup-cross cross check-cross cross-sizes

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

bench: build
	sh bench/run.sh $(BUILD)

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
