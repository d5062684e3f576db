# Front door. Every goal installs what it needs (Debian packages), then
# configures and builds. `make run` runs the firmware on the virtual board,
# `make test` builds everything and runs the whole test suite.

SETUP      := scripts/setup.sh
ELF        := build/target/Korvex_ICM20649_STM32F303_V1.elf
VBOARD     := build/sim/Sim/Board/vboard
OUT        ?= out
SECONDS    ?= 3
SCENARIO   ?= still
FUZZ_SECONDS ?= 600
GDB_PORT   ?= 3333

# The virtual board's run, for `make run`, `make debug`, `make gdbserver` and `make flash-virtual`: built once here.
#   SECONDS=3        virtual seconds
#   SCENARIO=still   motion scenario, or the path of a CSV recording
#   OUT=out          output directory
#   FAULT=           faults to inject, several allowed: FAULT="no-hse ignore-writes" (or comma-separated)
#   NOISE_SEED=      seed of the sensor noise (unset: no noise)
#   VCD_WINDOW=      logic trace window FROM:TO in virtual seconds
#   RUN_ARGS=        any other vboard run options, e.g. RUN_ARGS="--min-batches 5 --no-frames"
# A variable given empty is a mistake (it would drop the option or leave it
# without its value), so it stops make with what to give instead.
comma := ,
kx_quote = '$(subst ','\'',$(1))'
kx_given = $(filter-out undefined default,$(origin $(1)))
kx_require_value = $(if $(and $(call kx_given,$(1)),$(if $(strip $($(1))),,empty)),$(error $(1) is empty: $(2)))

ifneq ($(filter run debug gdbserver flash-virtual monitor check-board,$(MAKECMDGOALS)),)
$(call kx_require_value,SECONDS,give a number of virtual seconds$(comma) e.g. SECONDS=3)
$(call kx_require_value,SCENARIO,give a scenario name or a CSV recording$(comma) e.g. SCENARIO=still)
$(call kx_require_value,OUT,give an output directory$(comma) e.g. OUT=out)
$(call kx_require_value,FAULT,give one or more fault names$(comma) e.g. FAULT=no-hse (vboard run --help lists them))
$(call kx_require_value,NOISE_SEED,give a whole number$(comma) e.g. NOISE_SEED=7)
$(call kx_require_value,VCD_WINDOW,give FROM:TO in virtual seconds$(comma) e.g. VCD_WINDOW=0:0.7)
$(call kx_require_value,RUN_ARGS,give vboard run options$(comma) e.g. RUN_ARGS="--min-batches 5")
endif

ifneq ($(filter bench-compare,$(MAKECMDGOALS)),)
$(if $(strip $(REV)),,$(error give the revision to compare against$(comma) e.g. REV=main~5))
endif

# Expanded where it is used, so that a goal's own default (check-board's
# SECONDS) applies.
RUN_OPTS = $(strip --seconds $(call kx_quote,$(SECONDS)) --scenario $(call kx_quote,$(SCENARIO)) --out $(call kx_quote,$(OUT)) \
  $(foreach f,$(subst $(comma), ,$(FAULT)),--fault $(call kx_quote,$(f))) \
  $(if $(NOISE_SEED),--noise-seed $(call kx_quote,$(NOISE_SEED))) \
  $(if $(VCD_WINDOW),--vcd-window $(call kx_quote,$(VCD_WINDOW))) \
  $(RUN_ARGS))

.PHONY: all target host sim run test size flash flash-virtual debug debug-board gdbserver monitor check-board bench bench-compare fuzz lint clean

all: target

target:
	@$(SETUP) target
	@cmake --preset target >/dev/null
	@cmake --build --preset target

host: target
	@$(SETUP) host fuzz lint
	@cmake --preset host -DKX_FIRMWARE_ELF=$(CURDIR)/$(ELF) >/dev/null
	@cmake --build --preset host

# The optimised host build. It configures the whole host tree (tests too), so
# it needs the host packages; SIM_TARGETS limits what it builds.
SIM_TARGETS ?= all
sim: target
	@$(SETUP) host sim
	@cmake --preset sim -DKX_FIRMWARE_ELF=$(CURDIR)/$(ELF) >/dev/null
	@cmake --build --preset sim --target $(SIM_TARGETS)

test: host
	@ctest --preset host -j $$(nproc)

size: target
	@cat build/target/Korvex_ICM20649_STM32F303_V1.size.txt

run: SIM_TARGETS = vboard
run: sim
	@$(SETUP) run
	@$(VBOARD) run $(ELF) $(RUN_OPTS)

flash: target
	@$(SETUP) flash
	@scripts/flash.sh $(ELF)

# `make flash` on the virtual board: an erased board programmed by OpenOCD
# through its JTAG port (program, verify, reset), then run as `make run` runs.
flash-virtual: SIM_TARGETS = vboard
flash-virtual: sim
	@$(SETUP) run flash
	@scripts/flash_virtual.sh $(VBOARD) $(ELF) $(RUN_OPTS)

# Debugging with gdb-multiarch and our commands (kx-help lists them). The gdb
# servers listen on the loopback interface, port GDB_PORT (OpenOCD's 3333, so
# one IDE configuration serves both). `debug`: the virtual board held at
# reset, gdb attached, the board's output in $(OUT)/gdb-server.log; quitting
# gdb ends the board. `debug-board`: the same on a real board through an
# ST-LINK and OpenOCD. `gdbserver`: the virtual board's server alone, for IDEs.
# `make debug GDB_SERVER=openocd`: the virtual board's JTAG port with OpenOCD
# and target/stm32f3x.cfg as the gdb server, as a real board has it.
debug: SIM_TARGETS = vboard
debug: sim
	@$(SETUP) run debug
	@scripts/debug.sh --port $(GDB_PORT) --log $(OUT)/gdb-server.log $(if $(filter openocd,$(GDB_SERVER)),jtag,virtual) $(ELF) $(VBOARD) $(RUN_OPTS)

debug-board: target
	@$(SETUP) flash debug
	@scripts/debug.sh --port $(GDB_PORT) --log $(OUT)/openocd.log board $(ELF)

gdbserver: SIM_TARGETS = vboard
gdbserver: sim
	@$(SETUP) run
	@scripts/debug.sh --port $(GDB_PORT) server $(ELF) $(VBOARD) $(RUN_OPTS)

# The record, live: ICM20649_Module read through OpenOCD while the core runs.
# `monitor`: a view per batch on the terminal, every sample in
# $(OUT)/monitor/batches.csv and a page with live plots on 127.0.0.1 (port
# MONITOR_PORT, default any free one, printed); it ends with the virtual
# board's run or on Ctrl-C. `check-board`: the board's acceptance checks for
# SECONDS (default 5), one line each; exit 0 all passed, 1 one failed, 2 usage,
# 3 the board could not be reached. BOARD=virtual (default: the virtual board
# at real time, its JTAG port, OpenOCD with target/stm32f3x.cfg) or
# BOARD=real (an ST-LINK with interface/stlink.cfg, as `make flash`).
BOARD ?= virtual
MONITOR_PORT ?= 0
MONITOR := /usr/bin/python3 Tools/monitor/kx_monitor.py
ifneq ($(filter monitor check-board,$(MAKECMDGOALS)),)
ifeq ($(filter virtual real,$(BOARD)),)
$(error BOARD=$(BOARD): give BOARD=virtual or BOARD=real)
endif
endif
MONITOR_TARGET := $(if $(filter real,$(BOARD)),target,sim)
MONITOR_ARGS = $(strip --image $(ELF) --board $(BOARD) --vboard $(VBOARD) --out $(call kx_quote,$(OUT)) \
  --scenario $(call kx_quote,$(SCENARIO)) --seconds $(call kx_quote,$(SECONDS)) \
  $(if $(filter virtual,$(BOARD)),-- $(RUN_OPTS)))

monitor: SIM_TARGETS = vboard
monitor: $(MONITOR_TARGET)
	@$(SETUP) monitor
	@$(MONITOR) monitor --page-port $(call kx_quote,$(MONITOR_PORT)) $(MONITOR_ARGS)

check-board: SECONDS = 5
check-board: SIM_TARGETS = vboard
check-board: $(MONITOR_TARGET)
	@$(SETUP) monitor
	@$(MONITOR) check $(MONITOR_ARGS)

# Benchmarks: footprint, batch cost, capture, board speed, reliability, in one
# table and out/bench.json. Times one run of the host test suite, which also
# leaves the fault-sweep and stack figures the table reads. A figure never
# fails the goal. BENCH_ARGS passes options on (e.g. --long-run-seconds 60).
# The host goal comes first: it installs what the sim build's test tree needs too.
bench: host sim
	@$(SETUP) bench
	@mkdir -p $(OUT)
	@build/sim/Bench/kx_bench --elf $(ELF) --json $(OUT)/bench.json --log-dir $(OUT) \
	  --host-tests "ctest --preset host -j $$(nproc)" --reliability-dir build/host/reliability $(BENCH_ARGS)

# Today's board against the board of another revision, both on today's image,
# side by side: `make bench-compare REV=<git revision>` builds that revision's
# vboard in a temporary clone (kept under build/bench-compare/), then runs the
# two in turn, PAIRS pairs of SECONDS virtual seconds each, with all outputs
# and as the board alone, and prints the median ratio and its spread.
PAIRS ?= 9
bench-compare: SIM_TARGETS = vboard
bench-compare: SECONDS = 20
bench-compare: sim
	@scripts/bench_compare.sh $(call kx_quote,$(REV)) $(VBOARD) $(ELF) $(call kx_quote,$(PAIRS)) $(call kx_quote,$(SECONDS))

# Every fuzz target (driver, gdb server, JTAG port, scenario files, images)
# for FUZZ_SECONDS each, one after another (the tests run each for a fixed
# number of executions); the figures per target go to
# build/host/reliability/fuzz.json, which `make bench` reads.
#   FUZZ_TARGETS="gdb_server jtag" runs those alone.
fuzz: host
	@bash Tests/Fuzz/fuzz_all.sh $(FUZZ_SECONDS) build/host/fuzz/Tests/Fuzz build/host/fuzz-run \
	    build/host/reliability/fuzz.json $(FUZZ_TARGETS)

# The static checks alone (the tests run them too).
lint: host
	@ctest --preset host -R '^lint\.'

clean:
	rm -rf build out
