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

.PHONY: all target host sim run test size flash flash-virtual bench fuzz lint clean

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
	@$(VBOARD) run $(ELF) --seconds $(SECONDS) --scenario $(SCENARIO) --out $(OUT)

flash: target
	@$(SETUP) flash
	@scripts/flash.sh $(ELF)

# `make flash` on the virtual board: an erased board programmed by OpenOCD
# through its JTAG port (program, verify, reset), then run as `make run` runs.
flash-virtual: SIM_TARGETS = vboard
flash-virtual: sim
	@$(SETUP) run flash
	@scripts/flash_virtual.sh $(VBOARD) $(ELF) --seconds $(SECONDS) --scenario $(SCENARIO) --out $(OUT)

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

# A long fuzz run of the driver (the tests make a short one); its figures go
# to build/host/reliability/fuzz.json.
fuzz: host
	@bash Tests/Fuzz/run_fuzz.sh build/host/fuzz/Tests/Fuzz/kx_driver_fuzzer Tests/Fuzz/corpus \
	    build/host/fuzz-run build/host/reliability/fuzz.json $(FUZZ_SECONDS)

# The static checks alone (the tests run them too).
lint: host
	@ctest --preset host -R '^lint\.'

clean:
	rm -rf build out
