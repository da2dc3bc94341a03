# The two commands of the project. Both install what the machine lacks first.
#   make test   configure, build and run every test of every configuration
#   make demo   run one whole device session in the test kernel (ARGS="--seed 7 --kernel me")
#   make bench  run the benchmarks in full (figures to read, not checked; CPUS=2,3 pins them)
#   make sweep  run every driver and scenario test once per seed (SEEDS=1-100000, ARGS="--shard 2/8")
#   make help   list the targets

JOBS ?= $(shell nproc)
ARGS ?=
SEEDS ?= 1-1000

.PHONY: help test demo bench sweep bootstrap

help:
	@echo "make demo       run one whole device session in the test kernel; options in ARGS,"
	@echo "                e.g. make demo ARGS=\"--seed 7 --kernel me --speed full\" (ARGS=--help lists them)"
	@echo "make test       configure, build and run every test of every configuration, with a"
	@echo "                line per configuration at the end (passed, failed or skipped, and why)"
	@echo "make bench      build the optimised configuration and run the benchmarks in full;"
	@echo "                CPUS=2,3 pins them to those cores, ARGS go to every program"
	@echo "make sweep      build the x86 configuration and run every driver and scenario test once"
	@echo "                per seed, e.g. make sweep SEEDS=1-100000 ARGS=\"--shard 2/8 --json r2.json\""
	@echo "make bootstrap  install what this machine lacks (as root), silent when all is there"
	@echo "make help       this list"

bootstrap:
	@scripts/bootstrap

test: bootstrap
	@JOBS=$(JOBS) scripts/test-all

demo: bootstrap
	@JOBS=$(JOBS) scripts/demo $(ARGS)

bench: bootstrap
	@cmake --preset x86-release >/dev/null && cmake --build --preset x86-release -j $(JOBS) >/dev/null
	@for b in build/x86-release/bench/bench_*; do echo "== $$b"; $(if $(CPUS),taskset -c $(CPUS)) $$b $(ARGS); done

sweep: bootstrap
	@cmake --preset x86 >/dev/null && cmake --build --preset x86 -j $(JOBS) >/dev/null
	@JOBS=$(JOBS) scripts/sweep $(SEEDS) $(ARGS)
