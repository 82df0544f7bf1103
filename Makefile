# Thin front over the CMake presets.
#   make        build both architectures and stage the deliverables into dist/
#   make demo   the tour: build, stage, then run every deliverable as a user would
#   make test   every CTest suite: both architectures plus the sanitizer lanes
#   make bench  the Google Benchmark programs (not part of make test)

DELIVERY_PRESETS := i386 x86_64
SANITIZER_PRESETS := i386-asan x86_64-asan x86_64-tsan
DIST := $(CURDIR)/dist
JOBS ?= $(shell nproc)

.PHONY: all deps build stage demo test bench clean FORCE

all: stage

deps:
	@bash scripts/install-deps.sh

build/%/CMakeCache.txt:
	cmake --preset $* >/dev/null

build-%: build/%/CMakeCache.txt FORCE
	cmake --build --preset $* -j $(JOBS)

build: $(addprefix build-,$(DELIVERY_PRESETS))

stage: build
	rm -rf $(DIST)
	for p in $(DELIVERY_PRESETS); do cmake --install build/$$p --prefix $(DIST) >/dev/null || exit 1; done
	@echo "staged into $(DIST)"

demo: deps
	$(MAKE) stage
	bash scripts/demo.sh

test: deps
	$(MAKE) stage
	$(MAKE) $(addprefix build-,$(SANITIZER_PRESETS))
	bash scripts/run-tests.sh $(DELIVERY_PRESETS) $(SANITIZER_PRESETS)

bench: deps
	$(MAKE) build
	for p in $(DELIVERY_PRESETS); do cmake --build build/$$p --target bench || exit 1; done

clean:
	rm -rf build dist
FORCE:

# The configured trees are kept between runs.
.PRECIOUS: build/%/CMakeCache.txt
