BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: test build configure deps clean bench run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

deps:
	bash scripts/install-deps

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target qm_bench
	@for b in $(BUILD)/bench/qm_bench*; do [ -x "$$b" ] && "$$b"; done

# The agent's main road on a temporary system root (README, "Running the agent"); builds what it
# needs, in a fresh clone too. `make run RUN_FLAGS="--keep-root --keep-running --exec FILE..."`.
run: deps
	BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/run $(RUN_FLAGS)

clean:
	rm -rf $(BUILD)
