# Quick start: `make run` builds and runs the default test on this machine;
# `make test` builds and runs every test.
BUILD   ?= build
JOBS    ?= $(shell nproc)
ARGS    ?=

.PHONY: all deps configure build run test clean

all: build

deps:
	@./tools/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/kaltor $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD)
