# Developer and CI recipes. Every target installs what it needs when missing.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

TEST_DEPS := Rcpp testthat Matrix callr slam
DEMO_DEPS := Rcpp Matrix dslabs
BENCH_DEPS := Rcpp Matrix dslabs bench
DOCS_DEPS := roxygen2

CXX17 := $(shell $(R) CMD config CXX17 2>/dev/null)
CPPTEST_FLAGS := -std=gnu++17 -O2 -g -ffp-contract=off -Wall -Wextra

.PHONY: deps install test test-cpp test-r check check-cran demo bench docs format clean

deps:
	tools/install-deps.sh $(TEST_DEPS)

install: deps
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load -l $(LIB) . >build/install.log 2>&1 || (cat build/install.log; exit 1)
	rm -f src/*.o src/*.so

tests/cpp/test_core: tests/cpp/test_core.cpp src/veltrano.h src/core_*.cpp src/train_sweep.cpp
	$(CXX17) $(CPPTEST_FLAGS) -Isrc -o $@ tests/cpp/test_core.cpp src/core_*.cpp src/train_sweep.cpp -lm

test-cpp: tests/cpp/test_core
	tests/cpp/test_core

test-r: install
	$(RSCRIPT) -e 'testthat::test_dir("tests/testthat", package = "Veltrano", load_package = "installed", stop_on_failure = TRUE)'

test: test-cpp test-r

check: deps
	mkdir -p build
	cd build && $(R) CMD build --no-build-vignettes .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual Veltrano_*.tar.gz

demo: install
	tools/install-deps.sh $(DEMO_DEPS)
	VELTRANO_DEMO_PLOT=$(CURDIR)/build/movielens-rmse.png $(RSCRIPT) demo/movielens.R

# check-cran: R CMD check --as-cran on the built tarball. Its manual and HTML
# checks need pdflatex and tidy, and its configure check checkbashisms, installed here from Debian when we are root.
# Without the inconsolata LaTeX font (a large Debian package) the manual is set
# in the default fonts. The system clock is taken as it is: verifying it asks a
# time server that these machines cannot reach.
CRAN_CHECK_DEBS := texlive-latex-base texlive-latex-recommended texlive-fonts-recommended tidy devscripts

check-cran: deps
	tools/install-deps.sh $(DEMO_DEPS) slam
	@if ! command -v pdflatex >/dev/null || ! command -v tidy >/dev/null || ! command -v checkbashisms >/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y -q --no-install-recommends $(CRAN_CHECK_DEBS) >/dev/null 2>&1 || \
	      { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends $(CRAN_CHECK_DEBS) >/dev/null; }; \
	  else echo "check-cran needs pdflatex, tidy and checkbashisms ($(CRAN_CHECK_DEBS))"; fi; fi
	mkdir -p build
	cd build && rm -rf Veltrano_*.tar.gz Veltrano.Rcheck && $(R) CMD build --no-build-vignettes .. && \
	  _R_CHECK_SYSTEM_CLOCK_=false $(if $(shell kpsewhich inconsolata.sty 2>/dev/null),,R_RD4PDF=times,hyper) \
	  $(R) CMD check --as-cran Veltrano_*.tar.gz

docs:
	tools/install-deps.sh $(DOCS_DEPS)
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

format:
	clang-format -i src/*.cpp src/*.h tests/cpp/*.cpp

clean:
	rm -rf build src/*.o src/*.so tests/cpp/test_core
