# Thin front over the CMake presets.
#   make        build both architectures and stage the deliverables into dist/
#   make demo   the tour: build, stage, then run every deliverable as a user would
#   make test   every CTest suite: both architectures plus the sanitizer lanes
#   make bench  the Google Benchmark programs (not part of make test)
#   make fuzz   every fuzz target for FUZZ_SECONDS each (default 60; see fuzz/README.md)

DELIVERY_PRESETS := i386 x86_64
SANITIZER_PRESETS := i386-asan x86_64-asan x86_64-tsan
FUZZ_PRESETS := fuzz-i386 fuzz-x86_64
FUZZ_SECONDS ?= 60
DIST := $(CURDIR)/dist
JOBS ?= $(shell nproc)

.PHONY: all deps build stage demo test bench fuzz clean FORCE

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
	$(MAKE) $(addprefix build-,$(SANITIZER_PRESETS) $(FUZZ_PRESETS))
	bash scripts/run-tests.sh $(DELIVERY_PRESETS) $(SANITIZER_PRESETS) $(FUZZ_PRESETS)

bench: deps
	$(MAKE) build
	for p in $(DELIVERY_PRESETS); do cmake --build build/$$p --target bench || exit 1; done

fuzz: deps
	$(MAKE) $(addprefix build-,$(FUZZ_PRESETS))
	bash fuzz/run-fuzz.sh $(FUZZ_SECONDS) $(FUZZ_PRESETS)

clean:
	rm -rf build dist
FORCE:

# The configured trees are kept between runs.
.PRECIOUS: build/%/CMakeCache.txt
