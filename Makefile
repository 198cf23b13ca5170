# Front door of the build: `make test` and `make demo` work on a fresh Debian machine.
#   make test      install what is missing, build with ASan+UBSan, run every test
#   make demo      the same set-up, then run the gateway's main job on the demo installation
#   make tsan      the gateway and the end-to-end tests under ThreadSanitizer (build-tsan/)
#   make release   optimised build (-O2) in build-release/
#   make format    clang-format the tree

BUILD   ?= build
RELEASE ?= build-release
JOBS    ?= $(shell nproc)
CMAKE_GEN := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps configure build test tsan demo release format clean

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
	  ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	@scripts/tsan.sh build-tsan

demo: build
	@scripts/demo.sh $(BUILD)

release: deps
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS)

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE)
