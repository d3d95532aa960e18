# The two set-up commands: `make run` and `make test`. Both install what they need.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build test run clean deb test-deb fuzz test-asan test-tsan bench

all: build

bootstrap:
	@bash scripts/bootstrap

configure: bootstrap
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# SANITIZE=asan or tsan runs the same suite in a sanitizer build of its own
# (CI runs it with asan).
ifdef SANITIZE
test: bootstrap
	@bash scripts/sanitized $(SANITIZE)
else
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
endif

run: build
	@bash scripts/run

# The Debian package of the installed layout: $(BUILD)/tovra_VERSION_ARCH.deb.
deb: build
	@bash scripts/make-deb $(BUILD)

# Installs that package into this machine (root or sudo) and runs the desktop
# smoke test against the installed programs.
test-deb: build
	@bash scripts/test-deb $(BUILD)

# Fuzzing (clang libFuzzer, FUZZ_SECONDS per target) and the whole suite under
# ASan+UBSan and under TSan, each in a build directory of its own.
fuzz:
	@bash scripts/bootstrap fuzz
	@bash scripts/sanitized fuzz

test-asan: bootstrap
	@bash scripts/sanitized asan

test-tsan: bootstrap
	@bash scripts/sanitized tsan

# The benchmarks in Release (build-bench/), printed as one table.
bench: bootstrap
	@bash scripts/bench

clean:
	rm -rf $(BUILD)
