# Korvane: build, run and test. Every target installs what is missing first.
NPROC  := $(shell nproc 2>/dev/null || echo 2)
CMAKE  := cmake
# Looked up when a recipe runs, after deps may have installed ninja; a configured folder keeps its own.
# Sanitizer builds keep line tables only: their reports need no more, and the folders stay a third
# of the size.
SANFLAGS := -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
GEN     = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all deps build run test test-asan test-tsan bench format clean

all: build

deps:
	@scripts/install-deps

# configure <folder> <extra cmake arguments>
define configure
	$(CMAKE) -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,$(GEN)) $(2) >/dev/null
endef

# DEBUG_INFO=-g1: the plain build with line tables only (CI: its failures need no more). A folder keeps
# what it was configured with.
DEBUG_INFO ?=
DEBUGFLAGS = $(if $(DEBUG_INFO),-DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) -DCMAKE_C_FLAGS_DEBUG=$(DEBUG_INFO))

build: deps
	$(call configure,build/debug,-DCMAKE_BUILD_TYPE=Debug $(DEBUGFLAGS))
	$(CMAKE) --build build/debug -j$(NPROC)

test: build
	cd build/debug && ctest --output-on-failure -j$(NPROC)

# The sanitizer builds build what their tests run (korvane_tests), not the benchmarks and demo tools.
# AddressSanitizer builds with clang, its reference compiler, so the tree stays clean under both
# compilers without a build of its own; the other builds use g++. It is not optimised: clang compiles
# our sources about twice as fast so, and its suite runs in well under a minute either way.
test-asan: deps
	$(call configure,build/asan,-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug $(SANFLAGS) -DKORVANE_SANITIZER=address)
	$(CMAKE) --build build/asan -j$(NPROC) --target korvane_tests
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j$(NPROC)

# Qt itself is not built with ThreadSanitizer, so the window tests stay out of this run (and out of its
# build).
test-tsan: deps
	$(call configure,build/tsan,-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 $(SANFLAGS) -DKORVANE_SANITIZER=thread -DKORVANE_GUI_TESTS=OFF)
	$(CMAKE) --build build/tsan -j$(NPROC) --target korvane_tests
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure -j$(NPROC) -LE gui

bench: deps
	$(call configure,build/release,-DCMAKE_BUILD_TYPE=Release)
	$(CMAKE) --build build/release -j$(NPROC)
	@if ls build/release/bin/bench_* >/dev/null 2>&1; then \
		for b in build/release/bin/bench_*; do echo "== $$b"; $$b || exit 1; done; \
	else echo "No benchmarks are built yet."; fi

# Starts the main program against simulated phones in the prepared folder run/. Only what it starts is
# built: the program with the libraries it loads and the stand-in loader files its LOADER table is made
# of, and the tool that prepares the demo folder. The simulated phones run the loader stand-ins only: no
# station's loader folder here.
RUN_TARGETS := korvaneapp korvane-workdir
run: deps
	$(call configure,build/debug,-DCMAKE_BUILD_TYPE=Debug -DKORVANE_LOADER_DIR=)
	$(CMAKE) --build build/debug -j$(NPROC) --target $(RUN_TARGETS)
	@scripts/demo-setup run build/debug/bin
	cd run && KORVANE_USB=sim KORVANE_SIM="$(CURDIR)/run/sim.ini" ../build/debug/bin/korvaneapp

# The driver uninstaller on a simulated Windows 7 machine seeded afresh in run/winsim: it runs (with
# -quiet when no display can show its windows), the machine is shown, restarted and shown again.
.PHONY: uninstall-demo
uninstall-demo: deps
	$(call configure,build/debug,-DCMAKE_BUILD_TYPE=Debug)
	$(CMAKE) --build build/debug -j$(NPROC) --target winsim QuenbyUninstall
	@rm -rf run/winsim && mkdir -p run
	build/debug/bin/winsim seed scripts/winsim-demo.seed run/winsim
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then options=""; else options="-quiet"; fi; \
	echo "KORVANE_WINSIM=run/winsim QuenbyUninstall $$options"; \
	KORVANE_WINSIM="$(CURDIR)/run/winsim" build/debug/bin/QuenbyUninstall $$options; \
	echo "QuenbyUninstall ended with $$? (2: removed, Windows must restart to finish)"
	build/debug/bin/winsim dump run/winsim
	build/debug/bin/winsim restart run/winsim
	build/debug/bin/winsim dump run/winsim

format:
	@git ls-files '*.h' '*.cpp' '*.hpp' '*.cc' | xargs -r clang-format -i

clean:
	rm -rf build
