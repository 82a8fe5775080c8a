# Quick start: `make run` builds and runs the default test on this machine;
# `make test` builds and runs every test; `make unit` the unit tests alone.
BUILD   ?= build
JOBS    ?= $(shell nproc)
ARGS    ?=
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: all run test unit build install static clean

all: build

# make run needs a compiler, CMake and make, and builds the kaltor target
# alone; the tests' libraries come with make test.
run:
	@./tools/install-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target kaltor
	./$(BUILD)/kaltor $(ARGS)

build:
	@./tools/install-deps --tests
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

# ctest does not show why a test was skipped: tools/skip-reasons prints it.
test: build
	@cd $(BUILD) && { ctest --output-on-failure -j$(JOBS); rc=$$?; \
	  ../tools/skip-reasons Testing/Temporary/LastTest.log; exit $$rc; }

unit: build
	@cd $(BUILD) && { ctest --output-on-failure -j$(JOBS) -L unit; rc=$$?; \
	  ../tools/skip-reasons Testing/Temporary/LastTest.log; exit $$rc; }

# The binary, stripped, to $(DESTDIR)$(PREFIX)/bin, the manual page to
# $(DESTDIR)$(PREFIX)/share/man/man1, kaltor-merge and kaltor-report to
# $(DESTDIR)$(PREFIX)/lib/kaltor with links in bin (make install
# PREFIX=/opt/kaltor DESTDIR=/tmp/stage). Builds the kaltor target alone
# first: the same optimised build the tests run, without its debug
# information.
install:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target kaltor
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A static binary for a machine under test with an older glibc than this
# one (Debian 11, RHEL 8 ...): $(BUILD)-static/kaltor, and stripped,
# $(BUILD)-static/kaltor-static to copy.
static:
	@./tools/install-deps
	@cmake -S . -B $(BUILD)-static -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALTOR_STATIC=ON >/dev/null
	@cmake --build $(BUILD)-static -j$(JOBS) --target kaltor
	strip -o $(BUILD)-static/kaltor-static $(BUILD)-static/kaltor

clean:
	rm -rf $(BUILD) $(BUILD)-static
