# Two entry points: `make demo` installs everything and runs the example;
# `make test` runs every test (engine tests, then the Python tests on every
# CPython >= 3.12 found, with one abi3 wheel).
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

APT_PACKAGES := g++ make pkg-config libspng-dev libdeflate-dev libwebp-dev libtbb-dev libgtest-dev
PY_TOOLS := scikit-build-core cmake ninja
PY_TEST := pytest numpy pillow scikit-image abi3audit
# The interpreter the virtual environment is made from; found (and on Debian
# 13 or later installed) by scripts/find-python unless given.
PYTHON ?=
VENV := .venv
JOBS ?= $(shell nproc)

.PHONY: demo setup system-packages venv wheel install engine-test python-test test bench clean

demo: install
	$(VENV)/bin/python examples/compare.py

setup: install

system-packages:
	@missing=""; for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq; \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing >/dev/null; \
	fi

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

test: engine-test python-test

bench: install engine-test
	for b in build/engine/bench_*; do echo "== $$b"; $$b; done
	for b in benchmarks/*.py; do echo "== $$b"; $(VENV)/bin/python $$b; done

clean:
	rm -rf build dist $(VENV) .venv-*
