# Two commands for a newcomer:
#   make run    install what is needed, build, and run a node with a real visit
#               path on this machine (local service double, example site)
#   make test   install what is needed, build, and run every test, then
#               build every fuzz target with clang and run each briefly
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# make test ends with the fuzz smoke run (scripts/fuzz-smoke.sh); the
# sanitizer suites leave it out.
FUZZ_SMOKE ?= 1

.PHONY: deps build run test test-asan test-tsan fuzz fuzz-smoke bench clean deb

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-local.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@if [ "$(FUZZ_SMOKE)" = 1 ]; then $(MAKE) --no-print-directory fuzz-smoke; fi

# Every fuzz target built (clang) and run for a few seconds on its seeds.
fuzz-smoke: deps
	@JOBS=$(JOBS) bash scripts/fuzz-smoke.sh

test-asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DAMBREL_SANITIZE=address,undefined" FUZZ_SMOKE=0

test-tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DAMBREL_SANITIZE=thread" FUZZ_SMOKE=0

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DAMBREL_FUZZ=ON -DAMBREL_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

# The Debian packages (ambrelnode, ambrelnode-desktop) into $(BUILD)/deb.
deb: build
	@bash scripts/make-deb.sh $(BUILD) $(BUILD)/deb

clean:
	rm -rf build build-asan build-tsan build-fuzz
