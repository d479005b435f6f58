# make run: install what is missing, build, start the server with the sample agents.yaml.
# make test: install, build and run every test (release, sanitizers, fuzz smoke runs).
# make fuzz: build the fuzz targets in build-fuzz and run each for FUZZ_SECONDS.
BUILD ?= build
CONFIG ?= agents.yaml
# make run listens on loopback only unless HOST is given: a first server must not offer
# its local shell to the network.
HOST ?= 127.0.0.1
# Conversations survive a restart of make run's server (DATABASE_URL= keeps them in memory).
DATABASE_URL ?= sqlite:data/varnd.db
# What a production server should run with: token usage in streams and traces, and two
# retries of a model call that failed before it streamed anything.
OPENAI_STREAM_USAGE ?= 1
TRACE_USAGE ?= 1
MODEL_MAX_RETRIES ?= 2
FUZZ_SECONDS ?= 300

.PHONY: deps build run test bench clean fuzz

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)

run: build
	HOST=$(HOST) DATABASE_URL=$(DATABASE_URL) OPENAI_STREAM_USAGE=$(OPENAI_STREAM_USAGE) TRACE_USAGE=$(TRACE_USAGE) \
	  MODEL_MAX_RETRIES=$(MODEL_MAX_RETRIES) ./$(BUILD)/varnd -config $(CONFIG)

test:
	scripts/test

fuzz: deps
	fuzz/run --seconds $(FUZZ_SECONDS)

bench: build
	for b in $(BUILD)/bench/*_bench; do $$b; done

clean:
	rm -rf build build-asan build-tsan build-fuzz
