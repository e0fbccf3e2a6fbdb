# kavri: the two commands of the README are `make run` and `make test`.
R      ?= R
RSCRIPT ?= Rscript
LIB    := $(CURDIR)/lib

.PHONY: deps install test check run clean

# Missing R packages, from Debian's archive (as root) or CRAN.
deps:
	tools/install-deps.sh

# Installs the package into ./lib, compiled with -Wall -Wextra; any compiler
# warning from the package's own sources fails the build.
install: deps
	mkdir -p $(LIB)
	tools/strict-install.sh $(LIB)

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB)

# R CMD check without the manual; fails on any ERROR or WARNING.
check: deps
	tools/check.sh

# The main job: learns the network of the bundled S&P 500 returns, writes its
# edge list to output/sp500-edges.csv and its drawing to
# output/sp500-network.png.
run: install
	mkdir -p output
	$(RSCRIPT) $(LIB)/kavri/exec/kavri --output output/sp500-edges.csv \
	  --png output/sp500-network.png

clean:
	rm -rf $(LIB) check src/*.o src/*.so

# Robustness checks (tools/README.md, "Robustness checks"): the fuzzing script
# against ./lib with seed 1 and FUZZ_SEED (default: a random one, printed);
# the tests and the fuzzing script under ASan and UBSan; both under valgrind.
FUZZ_CALLS ?= 5000
FUZZ_SEED ?= random

.PHONY: fuzz sanitize valgrind

fuzz: install
	$(RSCRIPT) tools/fuzz.R --lib $(LIB) --calls $(FUZZ_CALLS) --seed 1 --seed $(FUZZ_SEED)

sanitize: deps
	FUZZ_CALLS=$(FUZZ_CALLS) FUZZ_SEED=$(FUZZ_SEED) tools/sanitizers.sh

valgrind: deps
	tools/valgrind.sh

# Benchmarks against the floor crossprod(z) and the peers huge and glasso, with
# the results in bench/results.md (bench/README.md). bench: every data set,
# peers up to p = 1000; bench-full: peers on every data set (hours).
# BENCH_ARGS passes further options to bench/run.R, e.g. BENCH_ARGS=--quick.
BENCH_ARGS ?=

.PHONY: bench bench-full

bench: install
	tools/install-deps.sh huge glasso
	$(RSCRIPT) bench/run.R --lib $(LIB) $(BENCH_ARGS)

bench-full: install
	tools/install-deps.sh huge glasso
	$(RSCRIPT) bench/run.R --lib $(LIB) --full $(BENCH_ARGS)
