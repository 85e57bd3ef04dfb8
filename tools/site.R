# Builds the documentation site into docs/ from the package installed in
# R_LIBS (make install), the configuration in _pkgdown.yml, man/, vignettes/,
# README.md and NEWS.md. Every article is run afresh. The build makes no
# network requests: the home page gets no "View on CRAN" link.
# Usage: Rscript tools/site.R (from the package sources; make site).
options(pkgdown.internet = FALSE)
if (!file.exists("_pkgdown.yml")) stop("run from the package sources (no _pkgdown.yml here)", call. = FALSE)
unlink("docs", recursive = TRUE)  # no page of a removed topic or article survives
started <- proc.time()[["elapsed"]]
pkgdown::build_site(".", install = FALSE, new_process = FALSE, preview = FALSE, devel = FALSE)

# Debian's pkgdown loads MathJax from the building machine's own copy (a
# file: URL), which a reader of the site cannot reach, and then a second
# configuration from the web. The help pages have mathematics: copy the parts
# of that MathJax that typeset TeX in HTML into the site and load them from
# there.
local_mathjax <- function(site) {
  pages <- list.files(site, pattern = "[.]html$", recursive = TRUE)
  tag <- '<script src="file://([^"]*)/MathJax[.]js"[^>]*></script>'
  from <- NULL
  for (page in pages) {
    path <- file.path(site, page)
    html <- paste(readLines(path, warn = FALSE), collapse = "\n")
    found <- regmatches(html, regexec(tag, html))[[1]]
    if (!length(found)) next
    from <- found[2]
    root <- strrep("../", lengths(regmatches(page, gregexpr("/", page))))
    html <- sub(tag, sprintf('<script src="%sdeps/mathjax/MathJax.js?config=TeX-AMS_CHTML-full"></script>', root), html)
    html <- gsub('<script src="[^"]*/mathjax/[^"]*/config/[^"]*"[^>]*></script>', "", html)
    writeLines(html, path)
  }
  if (is.null(from)) return(invisible())
  parts <- c("MathJax.js", "config/TeX-AMS_CHTML-full.js", "jax/output/CommonHTML", "fonts/HTML-CSS/TeX/woff",
             "extensions")
  for (part in parts) {
    target <- file.path(site, "deps", "mathjax", dirname(part))
    dir.create(target, recursive = TRUE, showWarnings = FALSE)
    if (!file.copy(file.path(from, part), target, recursive = TRUE))
      stop("could not copy MathJax's ", part, " into the site", call. = FALSE)
  }
}
local_mathjax("docs")
message(sprintf("site built in %.0f s: docs/index.html", proc.time()[["elapsed"]] - started))
