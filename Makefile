# Developer and CI recipes. Every target installs what it needs when missing.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

TEST_DEPS := Rcpp testthat Matrix callr
DEMO_DEPS := Rcpp Matrix dslabs
BENCH_DEPS := Rcpp Matrix dslabs bench
DOCS_DEPS := roxygen2

CXX17 := $(shell $(R) CMD config CXX17 2>/dev/null)
CPPTEST_FLAGS := -std=gnu++17 -O2 -g -ffp-contract=off -fno-builtin-pow -Wall -Wextra
# The ceiling program is built the way R builds the package: R's C++17 flags
# plus the package's own.
CXX17FLAGS := $(shell $(R) CMD config CXX17FLAGS 2>/dev/null)
PKG_CXXFLAGS := $(shell sed -n 's/^PKG_CXXFLAGS *= *//p' src/Makevars)
CORE_SOURCES := src/core_triplets.cpp src/core_weights.cpp src/core_power_sums.cpp src/train_sweep.cpp

.PHONY: deps install test test-cpp test-r check demo bench docs format clean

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

build/bench/ceiling: bench/ceiling.cpp src/veltrano.h $(CORE_SOURCES)
	mkdir -p build/bench
	$(CXX17) $(CXX17FLAGS) $(PKG_CXXFLAGS) -Isrc -o $@ bench/ceiling.cpp $(CORE_SOURCES) -lm

# Not run by CI: a few minutes on a fresh machine; writes bench/results/.
bench: build/bench/ceiling
	tools/install-deps.sh $(BENCH_DEPS)
	$(MAKE) install
	$(RSCRIPT) bench/run.R build/bench/ceiling $(BENCH_SETS)

check: deps
	mkdir -p build
	cd build && $(R) CMD build --no-build-vignettes .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual Veltrano_*.tar.gz

docs:
	tools/install-deps.sh $(DOCS_DEPS)
	$(RSCRIPT) -e 'roxygen2::roxygenise()'

format:
	clang-format -i src/*.cpp src/*.h tests/cpp/*.cpp

clean:
	rm -rf build src/*.o src/*.so tests/cpp/test_core
