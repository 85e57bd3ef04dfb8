# Developer and CI recipes. Every target installs what it needs when missing.
R ?= R
RSCRIPT ?= Rscript
LIB := $(CURDIR)/build/lib
export R_LIBS := $(LIB)$(if $(R_LIBS),:$(R_LIBS))

TEST_DEPS := Rcpp generics cli parallelly testthat Matrix callr processx slam future
DEMO_DEPS := Rcpp generics cli parallelly Matrix dslabs kernlab
BENCH_DEPS := Rcpp generics cli parallelly Matrix dslabs bench glmnet
DOCS_DEPS := roxygen2

# The package's own compiler flags (PKG_CXXFLAGS: unfused floating point) come
# from src/Makevars, which configure writes: every native build below, like the
# package's, takes them from there.
include src/Makevars
src/Makevars: configure src/Makevars.in
	./configure

CXX17 := $(shell $(R) CMD config CXX17 2>/dev/null)
CPPTEST_FLAGS := -std=gnu++17 -O2 -g $(PKG_CXXFLAGS) -Wall -Wextra
# The ceiling program is built the way R builds the package: R's C++17 flags
# plus the package's own.
CXX17FLAGS := $(shell $(R) CMD config CXX17FLAGS 2>/dev/null)
# The R-free core: what the C++ tests, the fuzz target and the ceiling build.
CORE_SOURCES := src/core_triplets.cpp src/core_columns.cpp src/core_weights.cpp src/core_power_sums.cpp src/core_pool.cpp \
	src/core_schedule.cpp src/train_draws.cpp src/train_sweep.cpp src/train_scores.cpp

.PHONY: deps install test test-cpp test-r test-tidymodels check check-cran demo bench docs format clean \
	fuzz sanitize valgrind gctorture fuzz-core tsan bench-threads bench-bandwidth interrupts site site-check

# Memory and fuzz checks. Each fails on any finding.
FUZZ_COUNT ?= 2000
FUZZ_SEED ?= 1
# Address-space limit of the plain fuzz run, in KiB: calls that ask for more
# must end in std::bad_alloc, not take the machine's memory.
FUZZ_MEMORY_KB ?= 4000000
SANITIZE_FUZZ_COUNT ?= 10000
VALGRIND_FUZZ_COUNT ?= 1000
FUZZ_CORE_SECONDS ?= 180
ASAN_LIB := $(CURDIR)/build/lib-asan
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize=float-divide-by-zero -fsanitize=float-cast-overflow \
	-fno-sanitize-recover=all -fno-omit-frame-pointer -g
# Leaks are valgrind's job: LeakSanitizer would also report R's helper processes.
ASAN_ENV := LD_PRELOAD=$$(gcc -print-file-name=libasan.so) R_LIBS=$(ASAN_LIB) \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=23 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Definitely and indirectly lost bytes count as errors, like invalid accesses.
VALGRIND := valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1
TESTTHAT_RUN := testthat::test_dir("tests/testthat", package = "Veltrano", load_package = "installed", stop_on_failure = TRUE)
FUZZ_CORE_CXX := clang++-14
FUZZ_CORE_FLAGS := -std=gnu++17 -O1 -g $(PKG_CXXFLAGS) -fsanitize=fuzzer,address,undefined \
	-fsanitize=float-cast-overflow -fno-sanitize=float-divide-by-zero -fno-sanitize-recover=all

# Installs the Debian packages given when they are missing (as root, with apt).
define need_debs
	@missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "installing missing Debian packages:$$missing"; \
	    apt-get install -y -q $$missing >/dev/null 2>&1 || \
	      { apt-get update -q >/dev/null && apt-get install -y -q $$missing >/dev/null; }; \
	  else echo "missing Debian packages:$$missing (install them as root)"; exit 1; fi; \
	fi
endef

deps:
	tools/install-deps.sh $(TEST_DEPS)

install: deps
	mkdir -p $(LIB)
	$(R) CMD INSTALL --preclean --no-test-load -l $(LIB) . >build/install.log 2>&1 || (cat build/install.log; exit 1)
	rm -f src/*.o src/*.so

tests/cpp/test_core: tests/cpp/test_core.cpp src/veltrano.h $(CORE_SOURCES)
	$(CXX17) $(CPPTEST_FLAGS) -Isrc -o $@ tests/cpp/test_core.cpp $(CORE_SOURCES) $(PKG_LIBS) -lm

test-cpp: tests/cpp/test_core
	tests/cpp/test_core

# NOT_CRAN=true runs the tests that CRAN skips (those with more than 2 threads).
test-r: install
	NOT_CRAN=true $(RSCRIPT) -e '$(TESTTHAT_RUN)'

test: test-cpp test-r

# The tidymodels engine's tests. Its packages come from CRAN sources (none
# is a Debian package): about 6 minutes on one core of a fresh machine, so
# CI leaves them out and the engine's tests skip without them.
TIDYMODELS_DEPS := parsnip tune workflows rsample dials
test-tidymodels: install
	tools/install-deps.sh $(TIDYMODELS_DEPS)
	$(RSCRIPT) -e 'testthat::test_file("tests/testthat/test-parsnip.R", package = "Veltrano", load_package = "installed", stop_on_failure = TRUE)'

build/bench/ceiling: bench/ceiling.cpp bench/triplet_file.h src/veltrano.h $(CORE_SOURCES)
	mkdir -p build/bench
	$(CXX17) $(CXX17FLAGS) $(PKG_CXXFLAGS) -Isrc -o $@ bench/ceiling.cpp $(CORE_SOURCES) $(PKG_LIBS) -lm

build/bench/column_passes: bench/column_passes.cpp src/veltrano.h $(CORE_SOURCES)
	mkdir -p build/bench
	$(CXX17) $(CXX17FLAGS) $(PKG_CXXFLAGS) -Isrc -o $@ bench/column_passes.cpp $(CORE_SOURCES) $(PKG_LIBS) -lm

build/bench/sweeps: bench/sweeps.cpp bench/triplet_file.h src/veltrano.h $(CORE_SOURCES)
	mkdir -p build/bench
	$(CXX17) $(CXX17FLAGS) $(PKG_CXXFLAGS) -Isrc -o $@ bench/sweeps.cpp $(CORE_SOURCES) $(PKG_LIBS) -lm

build/bench/bandwidth: bench/bandwidth.cpp src/veltrano.h $(CORE_SOURCES)
	mkdir -p build/bench
	$(CXX17) $(CXX17FLAGS) $(PKG_CXXFLAGS) -Isrc -o $@ bench/bandwidth.cpp $(CORE_SOURCES) $(PKG_LIBS) -lm

# The machine's memory limit on threads: random read-modify-write and
# streaming at 1 to all cores, and the pool's hand-off cost; writes
# bench/results/bandwidth.csv.
bench-bandwidth: build/bench/bandwidth
	$(RSCRIPT) bench/bandwidth.R build/bench/bandwidth

# Not run by CI: a few minutes on a fresh machine; writes bench/results/.
bench: build/bench/ceiling
	tools/install-deps.sh $(BENCH_DEPS)
	$(MAKE) install
	$(RSCRIPT) bench/run.R build/bench/ceiling $(BENCH_SETS)

# Thread scaling (1, 2, 4, 8 and all cores); writes bench/results/threads.csv.
bench-threads:
	tools/install-deps.sh $(BENCH_DEPS)
	$(MAKE) install
	$(RSCRIPT) bench/threads.R $(BENCH_SETS)

# The vignette is built (knitr, rmarkdown, pandoc; MovieLens from dslabs):
# about five minutes on the shared machine, one of them the tidymodels chunks
# when parsnip, tune, workflows, rsample and dials are installed.
VIGNETTE_DEPS := knitr rmarkdown dslabs kernlab

# TZ: loading tune asks for the time zone, which R looks up with timedatectl
# when TZ is unset; on a machine without systemd its complaint becomes a NOTE.
check: deps
	tools/install-deps.sh $(VIGNETTE_DEPS)
	$(call need_debs,pandoc)
	mkdir -p build
	cd build && rm -rf Veltrano_*.tar.gz Veltrano.Rcheck && $(R) CMD build .. && \
	  TZ=$${TZ:-UTC} _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual Veltrano_*.tar.gz

demo: install
	tools/install-deps.sh $(DEMO_DEPS)
	VELTRANO_DEMO_PLOT=$(CURDIR)/build/movielens-rmse.png $(RSCRIPT) demo/movielens.R
	$(RSCRIPT) demo/classification.R

# check-cran: R CMD check --as-cran on the built tarball, with every suggested
# package (the tidymodels ones take about 6 minutes to install from CRAN). Its manual and HTML
# checks need pdflatex and tidy, its configure check checkbashisms and its PDF size check qpdf, installed here
# from Debian when we are root.
# Without the inconsolata LaTeX font (a large Debian package) the manual is set
# in the default fonts. The system clock is taken as it is: verifying it asks a
# time server that these machines cannot reach.
CRAN_CHECK_DEBS := texlive-latex-base texlive-latex-recommended texlive-fonts-recommended tidy devscripts qpdf

check-cran: deps
	tools/install-deps.sh $(DEMO_DEPS) $(VIGNETTE_DEPS) $(TIDYMODELS_DEPS) slam data.table
	$(call need_debs,pandoc)
	@if ! command -v pdflatex >/dev/null || ! command -v tidy >/dev/null || ! command -v checkbashisms >/dev/null || \
	  ! command -v qpdf >/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get install -y -q --no-install-recommends $(CRAN_CHECK_DEBS) >/dev/null 2>&1 || \
	      { apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends $(CRAN_CHECK_DEBS) >/dev/null; }; \
	  else echo "check-cran needs pdflatex, tidy and checkbashisms ($(CRAN_CHECK_DEBS))"; fi; fi
	mkdir -p build
	cd build && rm -rf Veltrano_*.tar.gz Veltrano.Rcheck && $(R) CMD build .. && \
	  _R_CHECK_FORCE_SUGGESTS_=false _R_CHECK_SYSTEM_CLOCK_=false $(if $(shell kpsewhich inconsolata.sty 2>/dev/null),,R_RD4PDF=times,hyper) \
	  $(R) CMD check --as-cran Veltrano_*.tar.gz

fuzz: install
	ulimit -v $(FUZZ_MEMORY_KB) && $(RSCRIPT) tests/fuzz/fuzz.R --count=$(FUZZ_COUNT) --seed=$(FUZZ_SEED)

# Only the package is instrumented; R runs with the ASan runtime preloaded.
sanitize: deps
	mkdir -p $(ASAN_LIB) build/asan
	printf 'CXX17FLAGS = -O1 %s\nCXXFLAGS = -O1 %s\nLDFLAGS = %s\n' \
	  "$(SANITIZE_FLAGS)" "$(SANITIZE_FLAGS)" "$(SANITIZE_FLAGS)" >build/asan/Makevars
	R_MAKEVARS_USER=$(CURDIR)/build/asan/Makevars $(R) CMD INSTALL --preclean --no-test-load -l $(ASAN_LIB) . \
	  >build/asan/install.log 2>&1 || (cat build/asan/install.log; exit 1)
	rm -f src/*.o src/*.so
	$(ASAN_ENV) $(RSCRIPT) -e '$(TESTTHAT_RUN)'
	$(ASAN_ENV) $(RSCRIPT) tests/fuzz/fuzz.R --bounded --time=10 --count=$(SANITIZE_FUZZ_COUNT) --seed=$(FUZZ_SEED)

valgrind: install
	$(call need_debs,valgrind)
	VALGRIND_OPTS=--error-exitcode=1 $(R) -d "$(VALGRIND)" --vanilla --slave -e '$(TESTTHAT_RUN)'
	VALGRIND_OPTS=--error-exitcode=1 $(R) -d "$(VALGRIND)" --vanilla --slave -f tests/fuzz/fuzz.R --args --bounded --time=60 \
	  --count=$(VALGRIND_FUZZ_COUNT) --seed=$(FUZZ_SEED)

# The R-free core test program, threaded cases included, under ThreadSanitizer.
TSAN_FLAGS := -std=gnu++17 -O1 -g $(PKG_CXXFLAGS) -fsanitize=thread -fno-omit-frame-pointer
tsan: tests/cpp/test_core.cpp src/veltrano.h $(CORE_SOURCES)
	mkdir -p build/tsan
	$(CXX17) $(TSAN_FLAGS) -Isrc -o build/tsan/test_core tests/cpp/test_core.cpp $(CORE_SOURCES) $(PKG_LIBS) -lm
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 build/tsan/test_core

# How soon an interrupt is honoured in every phase of a long call (sweeps, set-up,
# validation scores, prediction, draws), at one and several threads: fails when
# a call takes longer than INTERRUPT_LIMIT seconds to come back. A few minutes;
# not part of the package's tests (it needs child processes and large data).
INTERRUPT_REPEATS ?= 2
INTERRUPT_THREADS ?= 1,4
INTERRUPT_LIMIT ?= 0.5
interrupts: install
	$(RSCRIPT) tests/fuzz/interrupt_delay.R $(INTERRUPT_REPEATS) --threads=$(INTERRUPT_THREADS) --limit=$(INTERRUPT_LIMIT)

gctorture: install
	$(RSCRIPT) tests/fuzz/gctorture.R

# libFuzzer over the R-free core: index, fill, evaluation and sweeps.
fuzz-core:
	$(call need_debs,clang-14 libfuzzer-14-dev libclang-rt-14-dev)
	mkdir -p build/fuzz-core/corpus
	$(FUZZ_CORE_CXX) $(FUZZ_CORE_FLAGS) -Isrc -o build/fuzz-core/fuzz_core tests/fuzz/fuzz_core.cpp \
	  $(CORE_SOURCES)
	build/fuzz-core/fuzz_core -max_total_time=$(FUZZ_CORE_SECONDS) -rss_limit_mb=2048 -malloc_limit_mb=512 \
	  -print_final_stats=1 build/fuzz-core/corpus

docs:
	tools/install-deps.sh $(DOCS_DEPS)
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = "source")'

# The documentation site (pkgdown, from Debian's r-cran-pkgdown) in docs/, not
# committed: the reference grouped by task, the articles (vignettes/ and
# vignettes/articles/, every output run afresh) and the changelog. About two
# minutes; the articles need dslabs and MASS.
SITE_DEPS := pkgdown knitr rmarkdown xml2 dslabs MASS Matrix

site: install
	tools/install-deps.sh $(SITE_DEPS)
	$(call need_debs,pandoc)
	$(RSCRIPT) tools/site.R >build/site.log 2>&1 || (cat build/site.log; exit 1)
	@tail -1 build/site.log

# Builds the site, fails on a broken internal link, a missing image, an R
# error in an output or an exported function without a reference page, and
# saves screenshots of three pages in headless Chromium (Debian's chromium,
# or CHROMIUM=path) into build/site-screenshots/. Not part of R CMD check.
CHROMIUM_FOUND := $(or $(CHROMIUM),$(shell command -v chromium || command -v chromium-browser))

site-check: site
	$(if $(CHROMIUM_FOUND),,$(call need_debs,chromium))
	$(RSCRIPT) tools/site-check.R docs
	tools/site-screenshots.sh docs build/site-screenshots

format:
	clang-format -i src/*.cpp src/*.h tests/cpp/*.cpp tests/fuzz/*.cpp bench/*.cpp

clean:
	rm -rf build src/*.o src/*.so tests/cpp/test_core
