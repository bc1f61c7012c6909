# Set-up, build and test entry points.  `make test` and `make demo` work on a
# fresh machine: they create .venv with Python 3.13 and install what is missing.
SHELL := /bin/bash
VENV  := .venv
PY    := $(VENV)/bin/python
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all venv build test test-cpp test-python test-asan test-tsan fuzz demo bench format format-check clean distclean

all: build

$(VENV)/.stamp: requirements-dev.txt tools/find_python.sh tools/ensure_debian.sh
	@tools/ensure_debian.sh libgtest-dev
	@if [ ! -x $(PY) ]; then py=$$(tools/find_python.sh) && "$$py" -m venv $(VENV); fi
	@$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

venv: $(VENV)/.stamp

# matplotlib for the demo's picture (examples/requirements.txt), also wanted by
# the docs test that draws it; the three modules themselves need none of it.
$(VENV)/.demo-stamp: examples/requirements.txt $(VENV)/.stamp
	@$(PY) -m pip install -q --disable-pip-version-check -r examples/requirements.txt
	@touch $@

# One CMake build serves the modules and the C++ tests, so nothing compiles twice.
build: venv
	@$(PY) -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -C build-dir=build/py -C cmake.define.KAVIL_BUILD_TESTS=ON .

test-cpp: build
	@ctest --test-dir build/py --output-on-failure -j $(JOBS)

test-python: build $(VENV)/.demo-stamp
	@$(PY) -m pytest -q tests/python

test: build $(VENV)/.demo-stamp
	@ctest --test-dir build/py --output-on-failure -j $(JOBS)
	@$(PY) -m pytest -q tests/python

test-asan: venv
	@cmake -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVIL_BUILD_PYTHON=OFF -DKAVIL_BUILD_TESTS=ON -DKAVIL_SANITIZE=ON >/dev/null
	@cmake --build build/asan
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# ThreadSanitizer over the C++ tests of the areas that run threads of their
# own or guard shared state with locks; areas with OpenMP loops are left out
# (libgomp is not instrumented), and of sheaf only the queue's tests run (the
# sheaf_queue entry).
TSAN_AREAS := error cache serialization anomaly sheaf
TSAN_TESTS := error cache serialization anomaly sheaf_queue
test-tsan: venv
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVIL_BUILD_PYTHON=OFF -DKAVIL_BUILD_TESTS=ON -DKAVIL_TSAN=ON >/dev/null
	@cmake --build build/tsan --target $(addprefix test_,$(TSAN_AREAS))
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure \
	  -j $(JOBS) -R '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

# Coverage-guided fuzzing of every byte-format reader (tests/fuzz, tools/fuzz.sh):
# clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build of its own; never part of `make test`.  FUZZ_SECONDS per target,
# FUZZ_TARGETS to run only some (e.g. FUZZ_TARGETS="npy_load frame_arrow").
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: venv
	@FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_TARGETS="$(FUZZ_TARGETS)" tools/fuzz.sh $(VENV)

# The demo prints its results and draws them into DEMO_PICTURE.
DEMO_PICTURE ?= build/demo.png
demo: build $(VENV)/.demo-stamp
	@$(PY) examples/demo.py --picture $(DEMO_PICTURE)

bench: build
	@$(PY) -m pip install -q --disable-pip-version-check -r bench/requirements.txt
	@set -e; for f in bench/[!_]*.py; do echo "== $$f"; $(PY) $$f; done

# The C++ sources against .clang-format, with one pinned clang-format from
# PyPI so every machine formats alike; neither target is part of `make test`.
CLANG_FORMAT_VERSION := 19.1.7
FORMAT_FILES = $$(git ls-files '*.cpp' '*.hpp' '*.inc')
$(VENV)/bin/clang-format: | venv
	@$(PY) -m pip install -q --disable-pip-version-check clang-format==$(CLANG_FORMAT_VERSION)

format: $(VENV)/bin/clang-format
	@$(VENV)/bin/clang-format -i $(FORMAT_FILES)

format-check: $(VENV)/bin/clang-format
	@$(VENV)/bin/clang-format --dry-run --Werror $(FORMAT_FILES)

clean:
	rm -rf build

distclean: clean
	rm -rf $(VENV)
