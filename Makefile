# Two entry points: `make demo` installs everything and runs the example;
# `make test` runs every test (engine tests, then the Python tests on every
# CPython >= 3.12 found, with one abi3 wheel, then both again under the
# sanitizers).
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

APT_PACKAGES := g++ make pkg-config libspng-dev libdeflate-dev libwebp-dev libtbb-dev libgtest-dev
# The sanitizer build's compiler, its runtimes, and llvm-symbolizer for the
# stack traces; a clang that Debian 12 and Debian 13 both carry.
CLANG_VERSION := 19
SANITIZE_APT_PACKAGES := clang-$(CLANG_VERSION) libclang-rt-$(CLANG_VERSION)-dev llvm-$(CLANG_VERSION)
PY_TOOLS := scikit-build-core cmake ninja
PY_TEST := pytest numpy pillow scikit-image abi3audit
# The interpreter the virtual environment is made from; found (and on Debian
# 13 or later installed) by scripts/find-python unless given.
PYTHON ?=
VENV := .venv
JOBS ?= $(shell nproc)

.PHONY: demo setup system-packages sanitize-packages venv wheel install engine-test python-test sanitize-test \
  test bench clean

# Installs those of the Debian packages $(1) that are missing.
define apt-install
missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
if [ -n "$$missing" ]; then \
  echo "installing:$$missing"; \
  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
  $$SUDO apt-get update -qq; \
  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
fi
endef

demo: install
	$(VENV)/bin/python examples/compare.py

setup: install

system-packages:
	@$(call apt-install,$(APT_PACKAGES))

sanitize-packages:
	@$(call apt-install,$(SANITIZE_APT_PACKAGES))

$(VENV)/.ready: | system-packages
	py="$(PYTHON)"; [ -n "$$py" ] || py=$$(scripts/find-python --install); \
	echo "creating $(VENV) with $$py"; $$py -m venv $(VENV)
	$(VENV)/bin/pip install -q --upgrade pip
	$(VENV)/bin/pip install -q $(PY_TOOLS) $(PY_TEST)
	touch $@

venv: $(VENV)/.ready

# One abi3 wheel, built once and installed into every interpreter's venv.
wheel: venv
	rm -rf dist
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(VENV)/bin/pip wheel -q --no-build-isolation --no-deps -w dist .
	@ls dist/*.whl

install: wheel
	$(VENV)/bin/pip install -q --force-reinstall --no-deps dist/korvendi-*.whl

engine-test: venv
	$(VENV)/bin/cmake -S . -B build/engine -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_BUILD_TYPE=Release -DKORVENDI_BUILD_TESTS=ON -DKORVENDI_BUILD_BENCHMARKS=ON >/dev/null
	$(VENV)/bin/cmake --build build/engine -j $(JOBS)
	cd build/engine && $(CURDIR)/$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

python-test: install
	$(VENV)/bin/abi3audit --strict --report dist/korvendi-*.whl
	@for py in $$(scripts/find-python --all); do \
	  ver=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	  env=$(VENV); \
	  if [ "$$($(VENV)/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$$ver" ]; then \
	    env=.venv-$$ver; \
	    if [ ! -f $$env/.ready ]; then \
	      $$py -m venv $$env && $$env/bin/pip install -q --upgrade pip && $$env/bin/pip install -q $(PY_TEST) && touch $$env/.ready; \
	    fi; \
	    $$env/bin/pip install -q --force-reinstall --no-deps dist/korvendi-*.whl; \
	  fi; \
	  echo "== pytest on Python $$ver"; \
	  (cd tests/python && ../../$$env/bin/python -m pytest -q -p no:cacheprovider .); \
	done

# The engine tests and the extension built with clang's AddressSanitizer and
# UndefinedBehaviorSanitizer (KORVENDI_SANITIZE in CMakeLists.txt), then run;
# the Python tests on the .venv's interpreter only. Every report ends the
# process (abort_on_error: under pytest the fault handler then names the test).
# allocator_may_return_null=1: allocations the tests make fail on purpose must
# come back as std::bad_alloc and MemoryError. The build runs the test
# executables too (to list their tests), so it gets the same settings.
SANITIZE_ASAN_OPTIONS := allocator_may_return_null=1:abort_on_error=1
SANITIZE_ENV := UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
  ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-$(CLANG_VERSION)

# The interpreter is not instrumented: the shared ASan runtime is preloaded
# into it, and PYTHONMALLOC=malloc hands Python's objects to ASan too. Leak
# checks are off, the interpreter keeps memory until it exits. The leak test
# compares the resident size: a 16 MB quarantine and two pool threads keep
# the memory ASan holds back (freed blocks, per-thread caches) below its bound.
# --capture=sys leaves the sanitizers' own output on the real stderr, where it
# is not lost when the process ends.
sanitize-test: venv | sanitize-packages
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DCMAKE_C_COMPILER=clang-$(CLANG_VERSION) -DCMAKE_CXX_COMPILER=clang++-$(CLANG_VERSION) -DKORVENDI_SANITIZE=ON \
	  -DKORVENDI_BUILD_TESTS=ON -DKORVENDI_BUILD_BENCHMARKS=OFF -DKORVENDI_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV)/bin/python >/dev/null
	$(SANITIZE_ENV) ASAN_OPTIONS=$(SANITIZE_ASAN_OPTIONS) $(VENV)/bin/cmake --build build/asan -j $(JOBS)
	cd build/asan && $(SANITIZE_ENV) ASAN_OPTIONS=$(SANITIZE_ASAN_OPTIONS) \
	  $(CURDIR)/$(VENV)/bin/ctest --output-on-failure -j $(JOBS)
	cd tests/python && $(SANITIZE_ENV) ASAN_OPTIONS=$(SANITIZE_ASAN_OPTIONS):detect_leaks=0:quarantine_size_mb=16 \
	  LD_PRELOAD=$$(clang-$(CLANG_VERSION) -print-file-name=libclang_rt.asan-x86_64.so) PYTHONMALLOC=malloc \
	  KORVENDI_NUM_THREADS=2 PYTHONPATH=$(CURDIR)/build/asan \
	  ../../$(VENV)/bin/python -m pytest -q -p no:cacheprovider --capture=sys .

test: engine-test python-test sanitize-test

bench: install engine-test
	for b in build/engine/bench_*; do echo "== $$b"; $$b; done
	for b in benchmarks/*.py; do echo "== $$b"; $(VENV)/bin/python $$b; done

clean:
	rm -rf build dist $(VENV) .venv-*
