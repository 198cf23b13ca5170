# Front door of the build: `make test` and `make demo` work on a fresh Debian machine.
#   make test      install what is missing, build with ASan+UBSan, run every test
#   make demo      the same set-up, then run the gateway's main job on the demo installation
#   make soak      the soak in full (ten minutes, 200 sessions)
#   make tsan      the gateway and the end-to-end tests under ThreadSanitizer (build-tsan/)
#   make release   optimised build (-O2) in build-release/
#   make bench     the release build, then every benchmark and one table of ratios against their goals
#   make package   Debian packages (tarngate, libtarnclient1, libtarnclient-dev) in build-package/
#   make format    clang-format the tree

BUILD   ?= build
RELEASE ?= build-release
PACKAGE ?= build-package
JOBS    ?= $(shell nproc)
# The end-to-end tests spend much of their time waiting on sockets and timers:
# one test more than there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 1 )))
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps configure build test soak tsan demo release bench package format clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The soak in full: 200 sessions for ten minutes (make test runs it for a minute).
soak: build
	cd $(BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TARN_BUILD_DIR=$(CURDIR)/$(BUILD) TARN_SOURCE_DIR=$(CURDIR) \
	  TARN_SOAK_SECONDS=600 TARN_SOAK_SESSIONS=200 bin/e2e_soak_test

tsan: deps
	@scripts/tsan.sh build-tsan

demo: build
	@scripts/demo.sh $(BUILD)

release: deps
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS)

bench: release
	@scripts/bench.sh $(RELEASE)

# An optimised build with Debian's hardening flags, installed under /usr and
# packed by CPack's DEB generator; the changelog and manual pages carry the date
# of the last commit. The simulators that neither the packages nor
# scripts/package-test.sh use are left out of this build.
PACKAGE_SKIP_DIRS ?= sim/cardrw_peers;sim/vmrtl;sim/windriver
package: deps
	@eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"; \
	export SOURCE_DATE_EPOCH=$${SOURCE_DATE_EPOCH:-$$(git log -1 --format=%ct 2>/dev/null || date +%s)}; \
	set -x; cmake -S . -B $(PACKAGE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF \
	  -DTARN_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr -DTARN_SKIP_DIRS="$(PACKAGE_SKIP_DIRS)" \
	  -DCMAKE_C_FLAGS="$$CFLAGS $$CPPFLAGS" -DCMAKE_CXX_FLAGS="$$CXXFLAGS $$CPPFLAGS" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$$LDFLAGS"
	cmake --build $(PACKAGE) -j $(JOBS)
	@# (the plug-ins and card libraries have no SONAME by design: no shlibs notes for them)
	cd $(PACKAGE) && cpack -D CMAKE_SUPPRESS_DEVELOPER_WARNINGS=ON
	@ls -l $(PACKAGE)/*.deb

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE)
