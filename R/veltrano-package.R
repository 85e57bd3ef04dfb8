#' @keywords internal
#' @useDynLib Veltrano, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
