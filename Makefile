# Two commands for a newcomer:
#   make run    install what is needed, build, and run a node with a real visit
#               path on this machine (local service double, example site)
#   make test   install what is needed, build, and run every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test test-asan test-tsan fuzz bench clean deb

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-local.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DAMBREL_SANITIZE=address,undefined"

test-tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DAMBREL_SANITIZE=thread"

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DAMBREL_FUZZ=ON -DAMBREL_TESTS=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

# The Debian packages (ambrelnode, ambrelnode-desktop) into $(BUILD)/deb.
deb: build
	@bash scripts/make-deb.sh $(BUILD) $(BUILD)/deb

clean:
	rm -rf build build-asan build-tsan build-fuzz
