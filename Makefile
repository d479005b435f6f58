# make run: install what is missing, build, start the server with the sample agents.yaml.
# make test: install, build and run every test (release, sanitizers).
BUILD ?= build
CONFIG ?= agents.yaml

.PHONY: deps build run test bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	./$(BUILD)/varnd -config $(CONFIG)

test:
	scripts/test

bench: build
	for b in $(BUILD)/bench/*_bench; do $$b; done

clean:
	rm -rf build build-asan build-tsan
