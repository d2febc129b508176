# make run: boot the kernel in QEMU.  make test: build everything and run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DWERROR=ON
endif

.PHONY: all deps configure build test run bench clean

all: build

deps:
	@tools/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The benchmarks are built and run by `make bench` only; the soaks (label soak) by hand.
# A failure's reason ends its output, which a long run leaves far above the summary: the tails
# of the failed tests' outputs are printed again at the end.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE '^(bench|soak)$$' || { $(CURDIR)/tools/failed-tails . ; exit 8; }

# ARGS: boot flags and name=value entries, e.g. make run ARGS="-v hw.physmem=128M"
run: build
	tools/qemu-run $(if $(DISPLAY)$(WAYLAND_DISPLAY),--display) --nic --kernel $(BUILD)/kernel --module $(BUILD)/root.ufs:mfs_root --module $(BUILD)/kernel.syms:kernel_symbols $(ARGS)

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target host_benches
	@for b in $(BUILD)/*_bench; do case "$$b" in */user_*) continue ;; esac; [ -x "$$b" ] && tools/run32 "$$b"; done; true
	tools/bench-ratio --build $(BUILD)
	tools/bench-ratio --build $(BUILD) fs_bench
	tools/bench-ratio --build $(BUILD) fs_bench_ata
	tools/bench-ratio --build $(BUILD) fs_bench_ata_softdep
	tools/bench-ratio --build $(BUILD) vfs_bench
	tools/bench-ratio --build $(BUILD) vm_bench
	tools/bench-ratio --build $(BUILD) swap_bench
	tools/bench-ratio --build $(BUILD) vt_bench
	tools/bench-ratio --build $(BUILD) rtsock_bench
	tools/bench-ratio --build $(BUILD) rtsock_bench_1m
	tools/bench-ratio --build $(BUILD) --rounds 1 disk_read_bench
	tools/bench-boot --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -V -R '^bench/inet_transport$$'
	cd $(BUILD) && ctest --output-on-failure -V -L '^alone$$' -j 1

clean:
	rm -rf $(BUILD)
