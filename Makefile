# kavri: the two commands of the README are `make run` and `make test`.
R      ?= R
RSCRIPT ?= Rscript
LIB    := $(CURDIR)/lib

.PHONY: help deps install test check run clean
.DEFAULT_GOAL := help

help:
	@echo "make run       learn the network of the bundled S&P 500 returns into output/"
	@echo "make test      run the test suite (ends with \"N passed, M failed\")"
	@echo "make install   install kavri into ./lib (only when its sources changed)"
	@echo "make check     R CMD check --no-manual"
	@echo "make fuzz      fuzz the native routines and the engine; make sanitize, make"
	@echo "               valgrind: the tests and the fuzzing under ASan/UBSan or"
	@echo "               valgrind; make tsan: the threaded tests under TSan"
	@echo "make bench     benchmarks (bench/README.md)"
	@echo "make clean     remove ./lib and build products"
	@echo "In R: library(kavri, lib.loc = \"lib\") after make install."

# Missing R packages, from Debian's archive (as root) or CRAN.
deps:
	@tools/install-deps.sh

# What the installed package is built from: a change to any of them installs
# it again. R writes the installed DESCRIPTION last, so its time is the
# install's.
SOURCES := DESCRIPTION NAMESPACE \
  $(wildcard R/*.R src/*.cpp src/*.h src/Makevars exec/* data/* man/*.Rd)
INSTALLED := $(LIB)/kavri/DESCRIPTION

# Installs the package into ./lib, compiled with -Wall -Wextra; any compiler
# warning from the package's own sources fails the build.
install: deps $(INSTALLED)
	@echo "kavri is installed in $(LIB)"

$(INSTALLED): $(SOURCES)
	@echo "installing kavri into $(LIB) (a minute or two)"
	@mkdir -p $(LIB)
	@tools/strict-install.sh $(LIB)

test: install
	$(RSCRIPT) tools/run-tests.R $(LIB)

# R CMD check without the manual; fails on any ERROR or WARNING.
check: deps
	tools/check.sh

# The main job: learns the network of the bundled S&P 500 returns, writes its
# edge list to output/sp500-edges.csv and its drawing to
# output/sp500-network.png.
run: install
	@mkdir -p output
	@echo "learning the network of the bundled S&P 500 returns"
	$(RSCRIPT) $(LIB)/kavri/exec/kavri --output output/sp500-edges.csv \
	  --png output/sp500-network.png

clean:
	rm -rf $(LIB) check src/*.o src/*.so

# Robustness checks (tools/README.md, "Robustness checks"): the fuzzing scripts
# against ./lib with seed 1 and FUZZ_SEED (default: a random one, printed);
# the tests and the fuzzing scripts under ASan and UBSan; both under valgrind.
# The fuzzing scripts of the engine and of its other entries
# (tools/fuzz-engine.R, tools/fuzz-entries.R) run a fifth as many cases,
# each costing more.
FUZZ_CALLS ?= 5000
FUZZ_SEED ?= random
FUZZ_ENGINE_CALLS ?= $(shell echo $$(( ($(FUZZ_CALLS) + 4) / 5 )))

.PHONY: fuzz sanitize valgrind tsan

fuzz: install
	$(RSCRIPT) tools/fuzz.R --lib $(LIB) --calls $(FUZZ_CALLS) --seed 1 --seed $(FUZZ_SEED)
	$(RSCRIPT) tools/fuzz-engine.R --lib $(LIB) --calls $(FUZZ_ENGINE_CALLS) --seed 1 --seed $(FUZZ_SEED)
	$(RSCRIPT) tools/fuzz-entries.R --lib $(LIB) --calls $(FUZZ_ENGINE_CALLS) --seed 1 --seed $(FUZZ_SEED)

sanitize: deps
	FUZZ_CALLS=$(FUZZ_CALLS) FUZZ_ENGINE_CALLS=$(FUZZ_ENGINE_CALLS) FUZZ_SEED=$(FUZZ_SEED) tools/sanitizers.sh

# The threaded tests under ThreadSanitizer (tools/tsan.sh).
tsan: deps
	tools/tsan.sh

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
