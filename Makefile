# The two commands a fresh machine needs: `make run` and `make test`.
# Each installs what is missing, builds, and then runs the program or the tests.
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: setup build run test bench package clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/app/ornavel

# The window tests need an X display; xvfb-run gives the whole suite its own.
test: build
	@xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# A Debian package of the program, its menu entry and its icon, in $(BUILD).
package: build
	@cmake --build $(BUILD) --target package

bench:
	@bash scripts/setup.sh bench
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DORNAVEL_BENCH=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@bash bench/run.sh $(BUILD)

clean:
	@rm -rf $(BUILD)
