# The two commands a fresh machine needs: `make run` and `make test`.
# Each installs what is missing, builds, and then runs the program or the tests.
BUILD ?= build
JOBS  ?= $(shell nproc)
# WERROR=ON makes every compiler warning an error, as CI builds.
WERROR ?= OFF

.PHONY: setup build run test test-system bench package clean fuzz test-sanitize test-thread windows-deps windows \
        test-windows-installer test-windows test-windows-drop

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORNAVEL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/app/ornavel

# The window tests need an X display; xvfb-run gives the whole suite its own
# (and each window test program starts an Xvfb of its own beside it). Tests
# that would change this machine (tmpfs mounts, installing the package) are
# skipped, and listed as skipped at the end.
test: build
	@xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite with the tests that change this machine while they run:
# small tmpfs mounts and installing and removing the Debian package. They
# need root, and CI runs them (CI=true).
test-system: build
	@ORNAVEL_SYSTEM_TESTS=1 xvfb-run -a -s "-screen 0 1280x1024x24" \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Every fuzz target (clang, libFuzzer, ASan + UBSan) for FUZZ_SECONDS each,
# FUZZ_JOBS at a time, on seed corpora made fresh in build-fuzz/corpus (and
# grown by earlier runs). FUZZ_TARGETS="png bmp" runs only those.
FUZZ_SECONDS ?= 600
FUZZ_JOBS    ?= $(JOBS)
FUZZ_TARGETS ?=
fuzz:
	@bash scripts/setup.sh fuzz
	@cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DORNAVEL_WERROR=$(WERROR) >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@bash fuzz/seeds.sh build-fuzz
	@bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_TARGETS)

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own folder. Any report fails the test it happens in; leaks of the
# libraries under Tk that are not ours are suppressed in tests/lsan.supp. The
# package tests are left to `make test`: they check what ships (its
# dependencies, an install onto this machine), and an instrumented build,
# which links the sanitizer runtimes, is not that.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SANITIZE_ENV   = ASAN_OPTIONS=allocator_may_return_null=1:abort_on_error=1 \
                 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
                 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
SANITIZE_SKIP  = -E '^package\.'
# Under ASan and UBSan the slowest tests run up to 8 times slower (the drop
# of huge claims: 10 s, 85 s), so every timeout is five times as long.
test-sanitize: setup
	@cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORNAVEL_WERROR=$(WERROR) \
	  -DORNAVEL_TEST_TIMEOUT_SCALE=5 \
	  -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)" >/dev/null
	@$(SANITIZE_ENV) cmake --build build-sanitize -j $(JOBS)
	@$(SANITIZE_ENV) xvfb-run -a -s "-screen 0 1280x1024x24" \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) $(SANITIZE_SKIP)

# The concurrency tests (the shared pool, the job's pipeline, the batch run
# side by side, the jobs that wait for memory) built with ThreadSanitizer in
# their own folder, with the stall switch that those tests turn on. The
# rest of the suite runs on one thread, and under ThreadSanitizer it would
# take far longer for nothing; so would the drop far over the memory
# budget, whose gigabytes of pixels the other builds go through.
THREAD_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
THREAD_ENV   = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
THREAD_TESTS = -R '^(Pool|CoreCount|StreamingTest|ScaleJobTest|BigBatch|WaitingJobs)\.|SideBySide.GivesThe'
# Under ThreadSanitizer, its workers stalled at random, the side-by-side
# batch runs 15 times slower (18 s, 261 s), so every timeout is ten times
# as long.
test-thread: setup
	@cmake -S . -B build-thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORNAVEL_WERROR=$(WERROR) \
	  -DORNAVEL_TEST_TIMEOUT_SCALE=10 \
	  -DCMAKE_CXX_FLAGS="$(THREAD_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(THREAD_FLAGS)" >/dev/null
	@cmake --build build-thread -j $(JOBS)
	@$(THREAD_ENV) xvfb-run -a -s "-screen 0 1280x1024x24" \
	  ctest --test-dir build-thread --output-on-failure -j $(JOBS) $(THREAD_TESTS)

# A Debian package of the program, its menu entry and its icon, in $(BUILD).
package: build
	@cmake --build $(BUILD) --target package

bench:
	@bash scripts/setup.sh bench
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORNAVEL_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bash bench/run.sh $(BUILD)

# The libraries of the Windows build (zlib, libjpeg-turbo, libpng, giflib,
# libwebp, libtiff with zstd, liblzma and LERC, Tcl/Tk), cross-built from
# Debian's source packages into a cache folder keyed by their versions
# ($$ORNAVEL_WINDOWS_CACHE, else ~/.cache/ornavel/windows); prints the folder.
windows-deps:
	@bash scripts/setup.sh windows
	@JOBS=$(JOBS) bash scripts/windows/deps.sh

# The program cross-built for 64-bit Windows in build-windows, against the
# libraries windows-deps builds, and what it ships as in dist/: the folder
# the program runs from, zipped (ornavel-VERSION-windows-x64.zip), and an
# installer of the same files (ornavel-VERSION-windows-x64-setup.exe).
# Both Windows builds configure afresh (a second or two, and nothing is
# rebuilt for it): a cache made with another folder of libraries would go
# on linking the libraries it found there.
WINDOWS_BUILD ?= build-windows
windows: setup
	@bash scripts/setup.sh windows
	@prefix="$$(JOBS=$(JOBS) bash scripts/windows/deps.sh)" && \
	  cmake --fresh -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release -DORNAVEL_WINDOWS_PREFIX="$$prefix" -DORNAVEL_TESTS=OFF \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/scripts/windows/mingw-w64.cmake -DORNAVEL_WERROR=$(WERROR) >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	@bash scripts/windows/package.sh $(WINDOWS_BUILD) dist

# The installer of `make windows` under Wine, in a Wine prefix and on an X
# server of its own (in $(WINDOWS_BUILD)/installer-test): a silent install,
# its files, shortcut and uninstall key, the installed program's window and
# a real drop of a JPEG on it, and a silent uninstall that leaves nothing.
test-windows-installer:
	@bash scripts/windows/test-installer.sh dist $(WINDOWS_BUILD)/installer-test

# The test suite cross-built for Windows in $(WINDOWS_BUILD), and run by
# ctest through Wine (the toolchain's emulator) in a Wine prefix of its own
# there, made before the first test starts, on an X server of its own.
WINDOWS_ENV = WINEPREFIX=$(CURDIR)/$(WINDOWS_BUILD)/wine WINEDEBUG=-all
test-windows: setup
	@bash scripts/setup.sh windows
	@prefix="$$(JOBS=$(JOBS) bash scripts/windows/deps.sh)" && \
	  cmake --fresh -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Release -DORNAVEL_WINDOWS_PREFIX="$$prefix" -DORNAVEL_TESTS=ON \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/scripts/windows/mingw-w64.cmake -DORNAVEL_WERROR=$(WERROR) >/dev/null
	@$(WINDOWS_ENV) /usr/lib/wine/wine64 wineboot --init
	@# No window manager runs on the tests' X server: Wine places the windows
	@# itself rather than wait up to a second for a manager at every change.
	@$(WINDOWS_ENV) /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null
	@# The tests start a Wine server of their own on that X server: one left
	@# from the set-up has its desktop on none, where no window takes drops.
	@$(WINDOWS_ENV) /usr/lib/wine/wineserver -w
	@$(WINDOWS_ENV) cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target all_tests
	@# A screen large enough for the window moved to a monitor of 192 DPI,
	@# twice its size, which Windows would not let out of the screen.
	@$(WINDOWS_ENV) xvfb-run -a -s "-screen 0 2560x2048x24 -dpi 96" \
	  bash scripts/windows/wine-session.sh ctest --test-dir $(WINDOWS_BUILD) --output-on-failure -j $(JOBS)

# A real drop onto the Windows program under Wine, on an X server of its
# own: a GTK drag source offers a JPEG with EXIF, and its resized copy must
# appear beside it. The Wine prefix is kept in $(WINDOWS_BUILD)/wine.
test-windows-drop: windows
	@bash tests/app/wine_drop.sh $(WINDOWS_BUILD)/app/ornavel.exe $(WINDOWS_BUILD)/wine

# Every folder the targets above build in.
clean:
	@rm -rf $(BUILD) build-fuzz build-sanitize build-thread $(WINDOWS_BUILD) dist
