# The two set-up commands of the README:
#   make run    installs what is missing, builds, runs the application
#   make test   installs what is missing, builds, runs every test
BUILD ?= build
APP_BUILD ?= build-app
JOBS ?= $(shell nproc)

.PHONY: deps build app run test demo package clean

deps:
	@scripts/setup.sh

# The application a user runs is built without test seams, in a folder of its
# own. The developer build is the one the tests, the demo and the screenshots
# use: it honours the test seams. Release packages come from
# tools/release/build-release.sh, which never does.
app: deps
	@cmake -S . -B $(APP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TEST_SEAMS=OFF -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(APP_BUILD) -j $(JOBS)

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_TEST_SEAMS=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: app
	@scripts/run-app.sh $(APP_BUILD)

test: deps
	@scripts/test.sh

demo: build
	@scripts/demo.sh $(BUILD)

clean:
	rm -rf build build-app build-asan build-fuzz
