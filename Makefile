# The two set-up commands of a fresh machine are `make sim` and `make check`;
# each installs what is missing, configures and builds first.
BUILD     ?= build
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=
ifdef CI
CMAKE_ARGS += -DKIV_WERROR=ON
endif

.PHONY: all setup configure build sim sim-stop check bench clean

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
