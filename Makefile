# `make test` runs every suite (set up, build, test); CI runs it and then the
# sanitizer stage, `make asan-test`: the whole suite again against the module
# built with AddressSanitizer and UndefinedBehaviorSanitizer. Both run the tests
# on pytest-xdist workers, TEST_JOBS of them (default: the cores nproc counts),
# then those that need the machine to themselves one at a time
# (scripts/run_tests.sh).
VENV ?= .venv
BUILD ?= build/dev
PY := $(VENV)/bin/python
PYTHONPATH_DEV := $(CURDIR)/$(BUILD)/pkg

.PHONY: setup build test demo bench clean asan asan-test fuzz

setup:
	bash scripts/setup.sh

# quiet: the configure step and the build print warnings and errors only (no progress lines)
$(BUILD)/build.ninja:
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja --log-level=WARNING $(CMAKE_ARGS)

build: setup $(BUILD)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD) -- --quiet

test: build
	PYTHONPATH=$(PYTHONPATH_DEV) PY=$(PY) TEST_JOBS=$(TEST_JOBS) bash scripts/run_tests.sh $(PYTEST_ARGS)

demo: build
	PYTHONPATH=$(PYTHONPATH_DEV) $(PY) examples/quickstart.py

bench: build
	for f in bench/bench_*.py; do PYTHONPATH=$(PYTHONPATH_DEV) $(PY) $$f || exit 1; done

# the module built with AddressSanitizer and UndefinedBehaviorSanitizer
asan:
	$(MAKE) --no-print-directory build BUILD=build/asan CMAKE_ARGS="-DPARVANE_ASAN=ON -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF"

# every test under the sanitizers; any report, in any process, fails it
asan-test: asan
	VENV=$(VENV) BUILD=build/asan TEST_JOBS=$(TEST_JOBS) bash scripts/asan_test.sh $(PYTEST_ARGS)

# the reader's fuzz targets (fuzz/), side by side for FUZZ_SECONDS each (default 60), under libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer; clang is installed when missing (scripts/fuzz.sh)
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf build
