BUILD ?= build
JOBS ?= $(shell nproc)
# The runs of whole programs spend most of their time waiting on those programs' timers (the
# agent's upload and expiry timers, a scanner's run), so ctest runs twice as many tests at once
# as there are compile jobs.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: test build configure deps clean bench run fuzz screenshots sanitize

# ctest shows a skipped test as "***Skipped" alone: each skip's reason follows the run, read from
# ctest's JUnit file (scripts/skipped-tests). The exit status stays ctest's.
test: build
	cd $(BUILD) && status=0 && ctest --output-on-failure -j $(TEST_JOBS) --output-junit test-results.xml \
		|| status=$$?; python3 $(CURDIR)/scripts/skipped-tests test-results.xml; exit $$status

build: configure
	cmake --build $(BUILD) -j $(JOBS)

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

deps:
	bash scripts/install-deps

# Every benchmark of qm_bench once, then a table of each figure beside the goal its issue
# set (scripts/bench-table); figures are reported, never gated.
# `make bench BENCH_FILTER=Captcha` runs only the benchmarks whose names match.
BENCH_FILTER ?=
bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target qm_bench
	python3 scripts/bench-table --build $(BUILD) $(if $(BENCH_FILTER),--filter '$(BENCH_FILTER)')

# Every window the tests check, rendered offscreen to PNG in $(BUILD)/screenshots for a
# person to look at: the tests named *Screenshot* (CONTRIBUTING.md, "Windows"), with the
# same checks ctest runs.
screenshots: build
	cd $(BUILD) && ctest -R Screenshot --output-on-failure -j $(JOBS)
	@echo "Screenshots in $(abspath $(BUILD))/screenshots"

# The agent's main road on a temporary system root (README, "Running the agent"); builds what it
# needs, in a fresh clone too. `make run RUN_FLAGS="--keep-root --keep-running --exec FILE..."`.
run: deps
	BUILD=$(BUILD) JOBS=$(JOBS) bash scripts/run $(RUN_FLAGS)

# Every fuzz target under libFuzzer, built with clang in its own folder, each
# fuzzed for FUZZ_SECONDS from its seeds and findings: fails when one of them
# finds a fault, whose input is then in $(FUZZ_BUILD)/fuzz/<Name>/artifacts.
# The build fails on a compiler warning, as CI's build of the tree does: the
# tree builds without one under this clang too (set in the command, so that a
# folder configured before holds to it as well).
# `make fuzz FUZZ_SECONDS=600`.
fuzz:
	bash scripts/install-deps fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DQM_FUZZ=ON -DQM_FUZZ_SECONDS=$(FUZZ_SECONDS) -DQM_BUILD_BENCH=OFF -DQM_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qm_fuzz
	cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS)

# The whole suite twice more: under AddressSanitizer with UndefinedBehaviorSanitizer, then under
# ThreadSanitizer, each in its own build folder (the two cannot share a binary).
SANITIZE_BUILD ?= build-sanitize
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD)-address -G Ninja -DQM_SANITIZE=address,undefined -DQM_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD)-address -j $(JOBS)
	cd $(SANITIZE_BUILD)-address && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(SANITIZE_BUILD)-thread -G Ninja -DQM_SANITIZE=thread -DQM_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD)-thread -j $(JOBS)
	cd $(SANITIZE_BUILD)-thread && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
