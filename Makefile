# The two commands of the project. Both install what the machine lacks first.
#   make test   configure, build and run every test of every configuration this machine builds
#   make demo   run one whole device session in the test kernel (ARGS="--seed 7 --kernel me")
#   make bench  run the benchmarks in full (figures to read, not checked)

JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: test demo bench bootstrap

bootstrap:
	@scripts/bootstrap

test: bootstrap
	@JOBS=$(JOBS) scripts/test-all

demo: bootstrap
	@JOBS=$(JOBS) scripts/demo $(ARGS)

bench: bootstrap
	@cmake --preset x86-release >/dev/null && cmake --build --preset x86-release -j $(JOBS) >/dev/null
	@for b in build/x86-release/bench/bench_*; do echo "== $$b"; $$b; done
