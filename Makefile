# Thin front over the CMake presets.
#   make        build both architectures and stage the deliverables into dist/
#   make demo   the tour: build, stage, then run every deliverable as a user would
#   make test   every CTest suite: both architectures plus the sanitizer lanes
#   make bench  the Google Benchmark programs (not part of make test); all of them
#               run, and a missed goal in any makes it fail
#   make install PREFIX=/usr/local     install both architectures into PREFIX
#   make uninstall PREFIX=/usr/local   remove what that install put there
#   make package  Debian packages of both trees into build/packages/
#   make fuzz   every fuzz target for FUZZ_SECONDS each (default 60; see fuzz/README.md)
#   make format        reformat every tracked C/C++ file with .clang-format
#   make format-check  list the files that differ from .clang-format (fails if any)

DELIVERY_PRESETS := i386 x86_64
SANITIZER_PRESETS := i386-asan x86_64-asan x86_64-tsan
FUZZ_PRESETS := fuzz-i386 fuzz-x86_64
FUZZ_SECONDS ?= 60
DIST := $(CURDIR)/dist
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
PACKAGE_DIR ?= $(CURDIR)/build/packages
# Each tree's install manifest is kept in the prefix it describes, so that
# uninstall works for every prefix installed into and for both trees.
MANIFEST_DIR = $(PREFIX)/share/karvel

.PHONY: all deps build stage demo test bench fuzz install uninstall package cpack format format-check clean FORCE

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
	status=0; for p in $(DELIVERY_PRESETS); do cmake --build build/$$p --target bench -- -k 0 || status=1; done; exit $$status

fuzz: deps
	$(MAKE) $(addprefix build-,$(FUZZ_PRESETS))
	bash fuzz/run-fuzz.sh $(FUZZ_SECONDS) $(FUZZ_PRESETS)
install: build
	for p in $(DELIVERY_PRESETS); do \
	  cmake --install build/$$p --prefix "$(PREFIX)" >/dev/null || exit 1; \
	  mkdir -p "$(MANIFEST_DIR)" && \
	  cp build/$$p/install_manifest.txt "$(MANIFEST_DIR)/install-manifest-$$p.txt" || exit 1; \
	done
	@echo "installed into $(PREFIX); make uninstall PREFIX=$(PREFIX) removes it"

uninstall:
	bash scripts/uninstall.sh "$(PREFIX)" $(foreach p,$(DELIVERY_PRESETS),"$(MANIFEST_DIR)/install-manifest-$(p).txt")

# The packages' time stamps are the date of the packaging changelog's latest
# entry, as in a Debian build, so that a build from git and one from a
# release tarball (no history) give the same bytes. CPack reports each
# dependency search on stderr; that line is dropped, anything else is shown,
# and all of it when cpack fails.
SOURCE_DATE_EPOCH ?= $(shell dpkg-parsechangelog -l $(CURDIR)/cmake/debian/changelog -STimestamp)

package: build
	$(MAKE) cpack

# The packaging step alone, for build trees that are up to date.
cpack:
	@[ -n "$(SOURCE_DATE_EPOCH)" ] || { echo "no date for the packages: cmake/debian/changelog unreadable" >&2; exit 1; }
	mkdir -p "$(PACKAGE_DIR)"
	for p in $(DELIVERY_PRESETS); do \
	  SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH) cpack -G DEB --config build/$$p/CPackConfig.cmake -B "$(PACKAGE_DIR)" >/dev/null 2>build/$$p/cpack.err || \
	    { cat build/$$p/cpack.err >&2; exit 1; }; \
	  grep -v '^CPackDeb: - Generating dependency list$$' build/$$p/cpack.err >&2; \
	done; true
	for f in "$(PACKAGE_DIR)"/*-dbgsym_*.ddeb; do [ ! -e "$$f" ] || mv "$$f" "$${f%.ddeb}.deb"; done
	@ls "$(PACKAGE_DIR)"/*.deb

format:
	bash scripts/format.sh

format-check:
	bash scripts/format.sh --check

clean:
	rm -rf build dist
FORCE:

# The configured trees are kept between runs.
.PRECIOUS: build/%/CMakeCache.txt
