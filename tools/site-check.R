# Checks the built site as a reader would find it: every internal link and
# image resolves to a file of the site (and a #fragment to an id in it), none
# points at a file of the building machine (file: URLs), every
# exported function has a reference page linked from the reference index, and
# no example or article shows an R error. Prints what it found and exits with
# status 1 on any failure.
# Usage: Rscript tools/site-check.R [SITE_DIR] (default docs; run from the package sources).
args <- commandArgs(TRUE)
site <- normalizePath(if (length(args)) args[[1]] else "docs", mustWork = TRUE)
problems <- character()
problem <- function(...) problems <<- c(problems, paste0(...))

pages <- list.files(site, pattern = "[.]html$", recursive = TRUE)
parsed <- list()
page_doc <- function(file) {  # the parsed page, once per file
  if (is.null(parsed[[file]])) parsed[[file]] <<- xml2::read_html(file.path(site, file))
  parsed[[file]]
}
ids_of <- function(file) {
  doc <- page_doc(file)
  c(xml2::xml_attr(xml2::xml_find_all(doc, "//*[@id]"), "id"),
    xml2::xml_attr(xml2::xml_find_all(doc, "//a[@name]"), "name"))
}
external <- function(url) grepl("^([a-zA-Z][a-zA-Z0-9+.-]*:|//)", url)

# A relative URL of `from` as a path in the site ("" for the page itself).
resolve <- function(url, from) {
  path <- sub("[?#].*$", "", url)
  if (!nzchar(path)) return(from)
  parts <- strsplit(file.path(dirname(from), path), "/", fixed = TRUE)[[1]]
  out <- character()
  for (p in parts) {
    if (p %in% c("", ".")) next
    if (p == "..") {
      if (!length(out)) return(NA_character_)  # above the site's root
      out <- out[-length(out)]
    } else out <- c(out, p)
  }
  target <- paste(out, collapse = "/")
  if (!nzchar(target) || dir.exists(file.path(site, target)) || grepl("/$", path))
    target <- sub("^/", "", paste0(target, "/index.html"))
  target
}

links <- 0L
for (page in pages) {
  doc <- page_doc(page)
  nodes <- xml2::xml_find_all(doc, "//a[@href] | //link[@href] | //img | //script[@src] | //source[@src]")
  for (node in nodes) {
    tag <- xml2::xml_name(node)
    url <- xml2::xml_attr(node, if (tag %in% c("a", "link")) "href" else "src")
    if (is.na(url) || !nzchar(url)) {
      # The template's logo slot is an empty image when the package has no logo.
      if (tag == "img" && !identical(xml2::xml_attr(node, "class"), "logo")) problem(page, ": an image without a source")
      next
    }
    if (grepl("^file:", url, ignore.case = TRUE)) {
      problem(page, ": ", url, " points at a file of the machine that built the site")
      next
    }
    if (external(url)) next
    links <- links + 1L
    target <- resolve(url, page)
    what <- if (tag == "img") "missing image" else "broken link"
    if (is.na(target) || !file.exists(file.path(site, target))) {
      problem(page, ": ", what, " ", url)
      next
    }
    fragment <- if (grepl("#", url, fixed = TRUE)) sub("^[^#]*#", "", url) else ""
    if (nzchar(fragment) && grepl("[.]html$", target) && !utils::URLdecode(fragment) %in% ids_of(target))
      problem(page, ": broken link ", url, " (no id \"", fragment, "\" in ", target, ")")
  }
  # Outputs of examples and articles: downlit marks errors with the class r-err.
  errors <- xml2::xml_find_all(doc, "//*[contains(concat(' ', @class, ' '), ' r-err ')]")
  for (e in errors) problem(page, ": R error in the output: ", substr(xml2::xml_text(e), 1, 120))
  if (grepl("^articles/", page) && page != "articles/index.html") {
    code <- xml2::xml_text(xml2::xml_find_all(doc, "//pre"))
    for (line in grep("^#> Error", unlist(strsplit(code, "\n")), value = TRUE))
      problem(page, ": R error in the output: ", substr(line, 1, 120))
  }
}

# Every exported function is an alias of a topic whose page the reference index links to.
root <- normalizePath(file.path(site, ".."))
ns <- parseNamespaceFile(basename(root), dirname(root))
exports <- ns$exports
for (pattern in ns$exportPatterns) exports <- c(exports, pattern)  # listed as patterns: none today
aliases <- list()
for (rd in list.files(file.path(root, "man"), pattern = "[.]Rd$", full.names = TRUE)) {
  parsed_rd <- tools::parse_Rd(rd)
  tags <- vapply(parsed_rd, attr, "", "Rd_tag")
  for (a in parsed_rd[tags == "\\alias"]) aliases[[paste(unlist(a), collapse = "")]] <- sub("[.]Rd$", ".html", basename(rd))
}
index <- if (file.exists(file.path(site, "reference/index.html")))
  xml2::xml_find_all(page_doc("reference/index.html"), "//main//a[@href]") else list()
index_links <- xml2::xml_attr(index, "href")
index_names <- xml2::xml_text(index)
for (fun in exports) {
  topic <- aliases[[fun]]
  if (is.null(topic)) problem("exported function ", fun, " has no help topic (no \\alias in man/)")
  else if (!file.exists(file.path(site, "reference", topic))) problem("exported function ", fun, ": no page reference/", topic)
  # A re-exported function is listed under its own name, linked to its package's page.
  else if (!topic %in% index_links && !paste0(fun, "()") %in% index_names[external(index_links)])
    problem("exported function ", fun, ": reference/", topic, " is not listed in the reference index (_pkgdown.yml)")
}

cat(sprintf("site check: %d pages, %d internal links and images, %d exported functions\n",
            length(pages), links, length(exports)))
if (length(problems)) {
  cat(sprintf("%d problems:\n", length(problems)), paste0("  ", problems, "\n"), sep = "")
  quit(status = 1)
}
cat("no broken link, missing image, R error or unlisted export\n")
