# Front door of the build: `make run` starts the simulated unit, `make test` runs
# every test (plain, AddressSanitizer + UBSan, ThreadSanitizer for the threading
# modules). Each target first installs what a fresh Debian 12 machine lacks.

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build

# Compiles go through ccache when it is there; paths are taken relative to the
# tree, so two checkouts of the same sources share their objects.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_MAXSIZE ?= 20G
endif

# Debian packages the build, the tests and the simulated unit need: the
# toolchain and libraries, the clients and peers the system tests run (telnet,
# curl, socat, the network daemons the stand-ins pass through to, the servers
# a test starts in the unit's namespace), and clang for the fuzz targets.
PACKAGES := build-essential cmake ninja-build pkg-config clang \
	libgtest-dev libgmock-dev libbenchmark-dev \
	libssl-dev libcurl4-openssl-dev zlib1g-dev libsnmp-dev libutfcpp-dev libmodbus-dev python3-gammu \
	curl iputils-ping traceroute snmp snmptrapd telnet inetutils-telnet socat iproute2 util-linux procps net-tools busybox \
	iptables conntrack tcpdump tshark bind9-dnsutils \
	dnsmasq-base udhcpc isc-dhcp-server isc-dhcp-client frr keepalived ppp \
	chrony freeradius srecord picocom mbpoll smstools gammu \
	python3 python3-pytest python3-pexpect python3-serial python3-crcmod python3-pymodbus \
	python3-aiosmtpd python3-pyftpdlib python3-scapy openssl libreswan chromium ccache \
	openvpn bridge-utils pptp-linux xl2tpd pptpd scep
# What the benchmarks compare against.
BENCH_PACKAGES := lighttpd lighttpd-mod-openssl apache2-utils ser2net snmpd linux-perf valgrind

.PHONY: all deps bench-deps install-packages configure build build-fuzz fuzz test-fuzz test test-plain test-asan test-tsan run reset lan bench clean

all: build

deps:
	@$(MAKE) --no-print-directory install-packages LIST="$(PACKAGES)"

bench-deps: deps
	@$(MAKE) --no-print-directory install-packages LIST="$(BENCH_PACKAGES)"

# Installs what of LIST is missing. Installing a server package must never
# start its service on the host: a policy-rc.d refusing every start is put in
# place first when the machine has none.
install-packages:
	@missing=""; for p in $(LIST); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing:$$missing"; \
	    if [ ! -e /usr/sbin/policy-rc.d ]; then printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; fi; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -q && apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages; run as root:"; \
	    echo "  apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

# configure_tree DIR SANITIZER: the tree's build files, once.
define configure_tree
	@if [ ! -f $(BUILD)/$(1)/build.ninja ]; then \
	  cmake -S . -B $(BUILD)/$(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_SANITIZE=$(2) $(LAUNCHER) >/dev/null; \
	fi
endef

# configure_dir DIR SANITIZER: the tree, configured and built whole.
define configure_dir
	$(call configure_tree,$(1),$(2))
	cmake --build $(BUILD)/$(1) -j $(JOBS)
endef

build: deps
	$(call configure_dir,plain,)

build-asan: deps
	$(call configure_dir,asan,address)

build-tsan: deps
	$(call configure_dir,tsan,thread)

test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(BUILD)/tsan -L threads -j $(JOBS) --output-on-failure

test-asan: build-asan
	ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
	  ctest --test-dir $(BUILD)/asan -LE system -j $(JOBS) --output-on-failure

test-plain: build
	ctest --test-dir $(BUILD)/plain -j $(JOBS) --output-on-failure

# The fuzz tree: clang, every library instrumented, only the fuzz targets
# built. fuzzers.txt lists each target with its seed corpus in the tree.
FUZZ_TIME ?= 300
FUZZ_SMOKE_TIME ?= 10

build-fuzz: deps
	@if [ ! -f $(BUILD)/fuzz/build.ninja ]; then \
	  CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_FUZZ=ON $(LAUNCHER) >/dev/null; \
	fi
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzzers

# fuzz-run SECONDS: every target for that long, several at a time, on a
# working copy of its corpus (what it finds stays under build/, the seeds in
# the tree stay small). A crash fails the run and keeps its input there.
define fuzz_run
	@set -e; mkdir -p $(BUILD)/fuzz/corpus $(BUILD)/fuzz/crashes; \
	while read -r bin corpus; do \
	  [ -n "$$bin" ] || continue; \
	  name=$$(basename "$$bin"); \
	  mkdir -p "$(BUILD)/fuzz/corpus/$$name"; cp -a "$$corpus"/. "$(BUILD)/fuzz/corpus/$$name"/; \
	  echo "$$bin $$name"; \
	done < $(BUILD)/fuzz/fuzzers.txt | \
	xargs -P $(JOBS) -L 1 sh -c 'echo "fuzz: $$1 for $(1) s"; \
	  "$$0" -max_total_time=$(1) -timeout=20 -rss_limit_mb=2048 -print_final_stats=0 \
	    -artifact_prefix=$(BUILD)/fuzz/crashes/$$1- $(BUILD)/fuzz/corpus/$$1 \
	    > $(BUILD)/fuzz/$$1.log 2>&1 || { tail -n 60 $(BUILD)/fuzz/$$1.log; echo "fuzz: $$1 FAILED"; exit 255; }'
	@echo "fuzz: every target ran clean"
endef

fuzz: build-fuzz
	$(call fuzz_run,$(FUZZ_TIME))

test-fuzz: build-fuzz
	$(call fuzz_run,$(FUZZ_SMOKE_TIME))

# The plain run goes last so that its summary closes the output.
test: test-tsan test-asan test-fuzz test-plain

# The simulated unit: monitor in namespaces of its own on the root in
# build/unit/root, with the console on this terminal (README: logging in,
# leaving). The root is the unit's flash and stays from one run to the next;
# FRESH=1 (or `make reset`) starts from a fresh one. Its LAN is a namespace
# of its own (`make lan` opens a shell there), or the host with LAN=host
# (zt-lan0, 10.10.10.2/24). Only the programs the unit runs are built.
UNIT_PROGRAMS := monitor upgrader

run: deps
	$(call configure_tree,plain,)
	cmake --build $(BUILD)/plain -j $(JOBS) --target $(UNIT_PROGRAMS)
	LAN="$(LAN)" FRESH="$(FRESH)" sim/run-unit $(BUILD)/plain/monitor/monitor $(BUILD)/unit

reset:
	@$(MAKE) --no-print-directory run FRESH=1

lan:
	sim/lan-shell $(BUILD)/unit

bench: build bench-deps
	@for b in $(BUILD)/plain/bench/bench-*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)
