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

clean:
	rm -rf $(LIB) check src/*.o src/*.so
