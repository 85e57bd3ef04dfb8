#!/usr/bin/env bash
# Installs the R packages given as arguments when they are missing: Debian's
# r-cran-* builds when we are root on a machine with apt, otherwise from the
# CRAN mirror configured in R (options("repos"), or the REPOS variable).
set -euo pipefail

# Prints the packages among the arguments that R cannot load.
absent() {
  for pkg in "$@"; do
    Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 || echo "$pkg"
  done
}

mapfile -t missing < <(absent "$@")
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing missing R packages: ${missing[*]}"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y -q "${debs[@]}" >/dev/null 2>&1; then
    apt-get update -q >/dev/null
    apt-get install -y -q "${debs[@]}" >/dev/null || true
  fi
fi

mapfile -t still < <(absent "${missing[@]}")
[ ${#still[@]} -eq 0 ] && exit 0

pkgs=$(printf "'%s'," "${still[@]}")
Rscript -e "
repos <- Sys.getenv('REPOS', '')
if (nzchar(repos)) options(repos = c(CRAN = repos))
if (any(getOption('repos') %in% c('', '@CRAN@')))
  stop('no CRAN mirror is set: set options(repos) in ~/.Rprofile or the REPOS variable', call. = FALSE)
lib <- Sys.getenv('R_LIBS_USER')
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
install.packages(c(${pkgs%,}), lib = lib)
"
