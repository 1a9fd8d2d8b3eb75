# orvex: the two set-up commands and the rest of the developer's jobs.
#
#   make demo    build and run the demo: a simulated kitchen catches fire
#   make test    install what is missing, build, run every test (normal and
#                sanitizer build)
#
#   make bench   measure speed, latency, cost at rest and memory (as root)
#   make fuzz    run each fuzz target for FUZZ_SECONDS (default 60)
#   make deb     the Debian package and its debug symbols in build-deb/
#                (DEB_ARCH=arm64 or armhf: a cross build; as root it adds the
#                architecture to dpkg and installs what that build needs)
#   make cross   a board's build (CROSS_ARCH=arm64 or armhf) in build-ARCH, its tests
#                under qemu-user
#   make board-test  the arm64 package on a virtual board (qemu-system, Debian's
#                arm64 kernel, the node on its PL011 UART): set up as the README
#                says, then the UART's checks (BOARD_QUICK=1: the short pass;
#                BOARD_DEB=FILE: that package instead of a new build; RIG_CACHE:
#                the board's cache and runs, /var/tmp/orvex-board unless set)
#   make powercut    power cuts of that board during a fire (CUTS of them, 20
#                unless given), orvex.log checked after each (MAIL=1: the
#                mail through pigeon's spool, its relay away through the
#                cuts, the spool checked too)
#   make upgrade-test  the package of UPGRADE_FROM (a commit) upgraded to this
#                tree's under a real systemd, set up as an earlier README said
#                (HEARTBEAT in the shipped orvex.conf); both packages are built
#                (the old one kept in build-upgrade/)
#
# Settings: BUILD, ASAN_BUILD, FUZZ_BUILD (build directories), JOBS
# (parallel jobs), DEMO_SECONDS (how long the demo runs).

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# The tests that build the daemon again (the deployment build) use as many jobs.
export JOBS
DEMO_SECONDS ?= 60
FUZZ_SECONDS ?= 60

BUILD_PACKAGES := cmake ninja-build g++ make pkg-config libgtest-dev libmosquitto-dev \
                  nlohmann-json3-dev libcurl4-openssl-dev libsqlite3-dev
TEST_PACKAGES  := $(BUILD_PACKAGES) util-linux python3 msmtp python3-aiosmtpd logrotate \
                  dpkg-dev debhelper lintian git systemd-container debootstrap zstd bc \
                  libbenchmark-dev dma mosquitto mosquitto-clients openssl chromium \
                  fonts-wqy-microhei prometheus cpio
FUZZ_PACKAGES  := $(BUILD_PACKAGES) clang libclang-rt-14-dev
DEB_PACKAGES   := $(BUILD_PACKAGES) dpkg-dev debhelper lintian git
DEB_ARCH       ?= $(shell dpkg --print-architecture 2>/dev/null)
CROSS_ARCH     ?= arm64
BOARD_PACKAGES := $(BUILD_PACKAGES) qemu-system-arm qemu-user-static binfmt-support mmdebstrap \
                  e2fsprogs cpio kmod python3 $(DEB_PACKAGES)
BOARD_DEB      ?=
BOARD_QUICK    ?=
CUTS           ?= 20
MAIL           ?=
# The last commit before a secret in the shipped orvex.conf turned its channel off.
UPGRADE_FROM   ?= f4d0a90

# Installs the Debian packages of $(1) that are missing, when run as root,
# after saying which ones and what for ($(2)): `make build` as root must not
# change the system unannounced. Otherwise says which ones are missing and
# goes on.
define install_missing
	@command -v dpkg-query >/dev/null || exit 0; \
	missing=""; \
	for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	[ -n "$$missing" ] || exit 0; \
	if [ "$$(id -u)" != 0 ]; then \
	  echo "missing the Debian packages $(2):$$missing (as root: apt-get install$$missing)"; exit 0; \
	fi; \
	echo "installing the Debian packages $(2):$$missing"; \
	export DEBIAN_FRONTEND=noninteractive; \
	apt-get install -y -q $$missing || { apt-get update -q && apt-get install -y -q $$missing; }
endef

.PHONY: all build demo test bench fuzz deb cross board-test powercut upgrade-test deps-build \
        deps-test deps-fuzz deps-deb deps-board

all: build

deps-build:
	$(call install_missing,$(BUILD_PACKAGES),the build needs)

deps-test:
	$(call install_missing,$(TEST_PACKAGES),the tests and benchmarks need)

deps-fuzz:
	$(call install_missing,$(FUZZ_PACKAGES),the fuzz build needs)

deps-deb:
	$(call install_missing,$(DEB_PACKAGES),the package build needs)

deps-board:
	$(call install_missing,$(BOARD_PACKAGES),the board's rigs need)

build: deps-build
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

demo:
	@bash sim/demo.sh --check
	@$(MAKE) --no-print-directory deps-build
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvex-demo pigeon orvex-node-sim orvex-outbox
	@bash sim/demo.sh $(BUILD) $(DEMO_SECONDS)

test: deps-test
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DORVEX_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=halt_on_error=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

bench: deps-test
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS) --target orvex-bench
	$(BUILD)/bench/orvex-bench $(BENCH_FLAGS)

fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DORVEX_FUZZ=ON -DORVEX_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_conf fuzz_lines
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

deb: deps-deb
	bash tests/package_build.sh . build-deb $(DEB_ARCH)

cross: deps-test
	bash tests/cross_test.sh . $(CROSS_ARCH)

# The package under test: BOARD_DEB, or the arm64 package built now. The
# guard and the simulator of this machine's build are the rigs' oracle and node.
board_deb = deb="$(BOARD_DEB)"; \
	if [ -z "$$deb" ]; then \
	  $(MAKE) --no-print-directory deb DEB_ARCH=arm64 && deb=$$(ls -t build-deb/orvex_*_arm64.deb | head -1); \
	fi

board-test: deps-board build
	@$(board_deb); BUILD=$(BUILD) bash tests/board/board_test.sh $(if $(BOARD_QUICK),--quick) "$$deb"

powercut: deps-board build
	@$(board_deb); BUILD=$(BUILD) bash tests/board/powercut.sh --cuts $(CUTS) $(if $(MAIL),--mail) "$$deb"

upgrade-test: deps-test
	bash tests/system/upgrade_test.sh . $(UPGRADE_FROM) build-upgrade
