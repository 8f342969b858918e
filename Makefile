# The two set-up commands of the README:
#   make run    installs what is missing, builds, runs the application
#   make test   installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test demo package clean

deps:
	@scripts/setup.sh

# The developer build is also the one the tests, the demo and the screenshots
# use: it honours the test seams. Release packages come from
# tools/release/build-release.sh, which never does.
build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TEST_SEAMS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app.sh $(BUILD)

test: deps
	@scripts/test.sh

demo: build
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-asan build-fuzz
