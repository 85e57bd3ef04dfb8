// Settings are found by exact name (the first match wins) and converted one at
// a time, in each driver's reading order, with the texts and exception types
// that R code relies on.
//
// Optional settings extend a driver: each is looked for with hasSetting()
// after the seven settings every call has, in this order, and when absent the
// driver behaves as without the capability. All are read here.
//   iThreads (both drivers)
//   trainFM: bFitStats (flag: the record gains the fit statistics),
//            mValidX, vValidY, iPatience, fCallback, vStartWeights, sLoss,
//            vCaseWeights, vValidCaseWeights
//   iCases (both drivers)
//   trainFM: sPenalty (after iCases)
//
// sPenalty gives each variable j a penalty count c_j. "entry" (or absent):
// lambda counts in every triplet's term, den = sum of (h^2 + lambda), or with
// case weights of a (h^2 + lambda). "sqrt" and "weight": den = (sum of h^2,
// or of a h^2, in triplet order) + lambda x c_j, and the logistic update's
// num = (sum of a g h) + lambda x c_j x w (its den's terms are a h^2 / 4),
// with c_j = sqrt(m_j x mean m) ("sqrt") or mean m ("weight"). m_j is the
// variable's entry count (with case weights, the sum of its entries'
// weights), mean m the sum of the positive m_j in variable order over their
// number; c_j = 0 where m_j = 0, so a variable without entries gets +0.0.
//   trainFM: sMajoriser (after sPenalty; logistic only): "update", as absent,
//            majorises the log-loss afresh at every weight update with the
//            curvature bound 1/4; "sweep" once per sweep by the quadratic of
//            that bound, minimised by a squared-loss sweep with 4 x lambda
//            (with sPenalty, 4 x lambda x c_j)
//   trainFM: vKeepSweeps (after sMajoriser): increasing sweep numbers from 1
//            to iIter; the record keeps a copy of the weights after each of
//            them that the fit reaches (kept.sweeps, kept.weights)
//   bExactThreads (both drivers; flag: every phase on iThreads
//            threads, instead of as many as the work is worth)
//   lColumns (both drivers, last): the data as columns in place of mX, which
//            must then have no rows. A list whose elements are each a list:
//              list(codes = <integer vector: a factor's codes>,
//                   variable = <variable of code 1>, levels = <levels>)
//              list(values = <double or integer vector>, variable = <its
//                   variable>[, center = <number>, scale = <number, not 0>])
//              list(p = <integer column starts>, i = <integer rows, from 0>,
//                   x = <double values>, rows = <rows>, variable = <variable
//                   of its first column>[, divisors = <a positive number per
//                   column>])
//            (whole numbers as integers or doubles, variables from 0). Every
//            column has the same number of rows (codes, values, rows): the
//            number of cases, which iCases, when given, must equal. Codes
//            outside 1 to levels (NA included), and values that are 0 or NaN
//            after the centring and scaling or the divisor, give no entry.
#include "r_settings.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace veltrano {

namespace {

bool isNumericLike(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// x as an R vector of the given type: unchanged when it has that type, else
// through R's own coercion (its result, NA included, is used as it comes).
SEXP coerceTo(SEXP x, SEXPTYPE type) {
  if (!isNumericLike(x)) throw Rcpp::not_compatible("not compatible with requested type");
  if (TYPEOF(x) == type) return x;
  return guardR([x, type] { return Rf_coerceVector(x, type); });
}

// The elements of x. R may keep a vector in a compact form (1:n) that it
// expands on first access; expanding can fail, so it runs under the guard.
template <typename T>
const T* elementsOf(SEXP x, T* (*access)(SEXP)) {
  const T* begin = nullptr;
  guardR([&] {
    begin = access(x);
    return R_NilValue;
  });
  return begin;
}

template <SEXPTYPE Type>
SEXP singleValue(const Rcpp::List& settings, const char* name) {
  SEXP x = lookupSetting(settings, name);
  if (Rf_xlength(x) != 1) throw Rcpp::not_compatible("expecting a single value");
  return coerceTo(x, Type);
}

}  // namespace

Rcpp::List asSettingsList(SEXP argument) {
  if (TYPEOF(argument) == VECSXP) return Rcpp::List(argument);
  // as.list(quote(argument)): the object itself is converted; a symbol or a
  // call passed in is never evaluated.
  Rcpp::Shield<SEXP> quoted(Rf_lang2(Rf_install("quote"), argument));
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("as.list"), quoted));
  SEXP converted;
  try {
    converted = Rcpp::Rcpp_eval(call, R_GlobalEnv);
  } catch (Rcpp::eval_error&) {
    throw Rcpp::not_compatible("could not convert using R function : %s", "as.list");
  }
  Rcpp::RObject holder(converted);
  if (TYPEOF(converted) != VECSXP) {
    throw Rcpp::not_compatible("could not convert using R function : %s", "as.list");
  }
  return Rcpp::List(converted);
}

namespace {

// The first element of that exact name, or nullptr. R may hold the names in
// a deferred form whose expansion can fail, so the walk runs under the guard.
SEXP findSetting(const Rcpp::List& settings, const char* name) {
  SEXP found = nullptr;
  guardR([&] {
    SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return R_NilValue;
    const R_xlen_t count = Rf_xlength(names);
    for (R_xlen_t e = 0; e < count; ++e) {
      SEXP element = STRING_ELT(names, e);
      if (element != NA_STRING && std::strcmp(CHAR(element), name) == 0) {
        found = VECTOR_ELT(settings, e);
        break;
      }
    }
    return R_NilValue;
  });
  return found;
}

std::string formatDim(int x) { return x == NA_INTEGER ? "NA" : std::to_string(x); }

// A matrix whose dim attribute disagrees with its data (crafted bytes read by
// unserialize() can make one) is refused before any element is read.
void checkDims(SEXP x, const char* name) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  const int* dims = elementsOf<int>(dim, INTEGER);
  const int rows = dims[0];
  const int columns = dims[1];
  const bool whole = rows != NA_INTEGER && columns != NA_INTEGER && rows >= 0 && columns >= 0;
  if (whole && static_cast<std::int64_t>(rows) * columns == static_cast<std::int64_t>(Rf_xlength(x))) return;
  throw std::invalid_argument(std::string(name) + " has the dims (" + formatDim(rows) + ", " + formatDim(columns) +
                              ") but holds " + std::to_string(static_cast<std::int64_t>(Rf_xlength(x))) +
                              " values: a matrix needs rows and columns of 0 or more whose product is its length");
}

}  // namespace

SEXP lookupSetting(const Rcpp::List& settings, const char* name) {
  SEXP x = findSetting(settings, name);
  if (x == nullptr) throw Rcpp::index_out_of_bounds("index out of bounds");
  return x;
}

bool hasSetting(const Rcpp::List& settings, const char* name) { return findSetting(settings, name) != nullptr; }

int readInt(const Rcpp::List& settings, const char* name) {
  Rcpp::RObject value(singleValue<INTSXP>(settings, name));
  return elementsOf<int>(value, INTEGER)[0];
}

double readDouble(const Rcpp::List& settings, const char* name) {
  Rcpp::RObject value(singleValue<REALSXP>(settings, name));
  return elementsOf<double>(value, REAL)[0];
}

std::vector<int> readIntVector(const Rcpp::List& settings, const char* name) {
  Rcpp::RObject value(coerceTo(lookupSetting(settings, name), INTSXP));
  const int* begin = elementsOf<int>(value, INTEGER);
  return std::vector<int>(begin, begin + Rf_xlength(value));
}

std::vector<double> readDoubleVector(const Rcpp::List& settings, const char* name) {
  Rcpp::RObject value(coerceTo(lookupSetting(settings, name), REALSXP));
  const double* begin = elementsOf<double>(value, REAL);
  return std::vector<double>(begin, begin + Rf_xlength(value));
}

Rcpp::NumericMatrix readMatrix(const Rcpp::List& settings, const char* name) {
  Rcpp::RObject value(coerceTo(lookupSetting(settings, name), REALSXP));
  if (!Rf_isMatrix(value)) throw Rcpp::not_a_matrix();
  checkDims(value, name);
  // Expanded here, under the guard, so that the matrix's own access cannot fail.
  elementsOf<double>(value, REAL);
  return Rcpp::NumericMatrix(SEXP(value));
}

// A flag is a single logical or number that is not NA; its truth value is
// whether it is non-zero.
bool readFlag(const Rcpp::List& settings, const char* name) {
  SEXP x = lookupSetting(settings, name);
  const std::string expected = std::string(name) + " must be a single TRUE or FALSE";
  if (Rf_xlength(x) != 1) {
    throw std::invalid_argument(expected + ", not a value of length " + std::to_string(Rf_xlength(x)));
  }
  switch (TYPEOF(x)) {
    case LGLSXP: {
      const int b = elementsOf<int>(x, LOGICAL)[0];
      if (b != NA_LOGICAL) return b != 0;
      break;
    }
    case INTSXP: {
      const int b = elementsOf<int>(x, INTEGER)[0];
      if (b != NA_INTEGER) return b != 0;
      break;
    }
    case REALSXP: {
      const double b = elementsOf<double>(x, REAL)[0];
      if (!std::isnan(b)) return b != 0.0;
      break;
    }
    default:
      throw std::invalid_argument(expected + ", not of type " + Rf_type2char(TYPEOF(x)));
  }
  throw std::invalid_argument(expected + ", not NA");
}

// A function is a closure or a primitive; it is kept as it comes.
SEXP readFunction(const Rcpp::List& settings, const char* name) {
  SEXP x = lookupSetting(settings, name);
  if (!Rf_isFunction(x)) {
    throw std::invalid_argument(std::string(name) + " must be an R function, not of type " + Rf_type2char(TYPEOF(x)));
  }
  return x;
}

TripletMatrix tripletView(const Rcpp::NumericMatrix& mX) { return TripletMatrix{REAL(mX), mX.nrow(), mX.ncol()}; }

namespace {

// The optional settings convert like the seven every call has, but a value of the
// wrong kind is refused with a message that names the setting.
std::string kindOf(SEXP x) {
  return std::string(Rf_isMatrix(x) ? "a matrix of type " : "a value of type ") + Rf_type2char(TYPEOF(x));
}

std::vector<double> readNamedDoubleVector(const Rcpp::List& settings, const char* name) {
  SEXP x = lookupSetting(settings, name);
  if (!isNumericLike(x)) throw std::invalid_argument(std::string(name) + " must be a numeric vector, not " + kindOf(x));
  return readDoubleVector(settings, name);
}

double readNamedDouble(const Rcpp::List& settings, const char* name) {
  SEXP x = lookupSetting(settings, name);
  if (!isNumericLike(x)) throw std::invalid_argument(std::string(name) + " must be a single number, not " + kindOf(x));
  if (Rf_xlength(x) != 1) {
    throw std::invalid_argument(std::string(name) + " must be a single number, not a value of length " +
                                std::to_string(static_cast<std::int64_t>(Rf_xlength(x))));
  }
  return readDouble(settings, name);
}

Rcpp::NumericMatrix readNamedMatrix(const Rcpp::List& settings, const char* name) {
  SEXP x = lookupSetting(settings, name);
  if (!isNumericLike(x) || !Rf_isMatrix(x)) {
    throw std::invalid_argument(std::string(name) + " must be a numeric matrix of triplets (case, variable, value), not " +
                                kindOf(x) + (Rf_isMatrix(x) ? "" : " without dimensions"));
  }
  return readMatrix(settings, name);
}

constexpr int kMaxThreads = 1024;

// A whole number from 1 to most, as an integer or a double.
int readWholeNumber(const Rcpp::List& settings, const char* name, int most) {
  SEXP x = lookupSetting(settings, name);
  const std::string expected =
      std::string(name) + " must be a single whole number from 1 to " + std::to_string(most);
  if (Rf_xlength(x) != 1) {
    throw std::invalid_argument(expected + ", not a value of length " + std::to_string(Rf_xlength(x)));
  }
  double value;
  switch (TYPEOF(x)) {
    case INTSXP:
      if (INTEGER(x)[0] == NA_INTEGER) throw std::invalid_argument(expected + ", not NA");
      value = INTEGER(x)[0];
      break;
    case REALSXP:
      if (ISNA(REAL(x)[0])) throw std::invalid_argument(expected + ", not NA");
      value = REAL(x)[0];
      break;
    default:
      throw std::invalid_argument(expected + ", not of type " + Rf_type2char(TYPEOF(x)));
  }
  if (!(value >= 1.0 && value <= most) || std::trunc(value) != value) {
    throw std::invalid_argument(expected + ", not " + formatNumber(value));
  }
  return static_cast<int>(value);
}

int readThreads(const Rcpp::List& settings) {
  return hasSetting(settings, "iThreads") ? readWholeNumber(settings, "iThreads", kMaxThreads) : 1;
}

int readCases(const Rcpp::List& settings) {
  return hasSetting(settings, "iCases") ? readWholeNumber(settings, "iCases", static_cast<int>(kMaxCount)) : 0;
}

// A setting that names one of two choices: true for the second.
bool readSecondChoice(const Rcpp::List& settings, const char* setting, const char* first, const char* second) {
  const std::string choices = std::string("\"") + first + "\" or \"" + second + "\"";
  SEXP x = lookupSetting(settings, setting);
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
    throw std::invalid_argument(std::string(setting) + " must be a single string, " + choices);
  }
  SEXP name = STRING_ELT(x, 0);
  const std::string expected = std::string(setting) + " must be " + choices + ", not ";
  if (name == NA_STRING) throw std::invalid_argument(expected + "NA");
  const std::string value = Rf_translateCharUTF8(name);
  if (value == first) return false;
  if (value == second) return true;
  throw std::invalid_argument(expected + "\"" + value + "\"");
}

// sPenalty: "entry", "sqrt" or "weight".
Penalty readPenalty(const Rcpp::List& settings) {
  SEXP x = lookupSetting(settings, "sPenalty");
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1) {
    throw std::invalid_argument("sPenalty must be a single string, \"entry\", \"sqrt\" or \"weight\"");
  }
  SEXP name = STRING_ELT(x, 0);
  const std::string expected = "sPenalty must be \"entry\", \"sqrt\" or \"weight\", not ";
  if (name == NA_STRING) throw std::invalid_argument(expected + "NA");
  const std::string value = Rf_translateCharUTF8(name);
  if (value == "entry") return Penalty::kEntry;
  if (value == "sqrt") return Penalty::kSqrt;
  if (value == "weight") return Penalty::kWeight;
  throw std::invalid_argument(expected + "\"" + value + "\"");
}

// sLoss: "squared" or "logistic".
Loss readLoss(const Rcpp::List& settings) {
  return readSecondChoice(settings, "sLoss", "squared", "logistic") ? Loss::kLogistic : Loss::kSquared;
}

// sMajoriser: "update" (each weight update majorises afresh) or "sweep" (one
// surrogate per sweep), for the logistic loss only.
Majoriser readMajoriser(const Rcpp::List& settings, Loss loss) {
  const bool sweep = readSecondChoice(settings, "sMajoriser", "update", "sweep");
  if (loss != Loss::kLogistic) {
    throw std::invalid_argument("sMajoriser needs sLoss = \"logistic\": only the log-loss is majorised");
  }
  return sweep ? Majoriser::kSweep : Majoriser::kUpdate;
}

// iPatience: a whole number from 1, given with validation data.
int readPatience(const Rcpp::List& settings, bool validated) {
  const double patience = readNamedDouble(settings, "iPatience");
  if (!(patience >= 1.0) || patience > static_cast<double>(kMaxCount) || std::trunc(patience) != patience) {
    throw std::invalid_argument("iPatience must be a whole number from 1 to 2147483647, not " + formatNumber(patience));
  }
  if (!validated) throw std::invalid_argument("iPatience needs validation data (mValidX and vValidY) to stop on");
  return static_cast<int>(patience);
}

// vKeepSweeps: increasing whole numbers from 1 to iIter.
std::vector<int> readKeepSweeps(const Rcpp::List& settings, int iter) {
  const std::vector<double> sweeps = readNamedDoubleVector(settings, "vKeepSweeps");
  const std::string expected =
      "vKeepSweeps must hold increasing whole numbers from 1 to iIter (" + std::to_string(iter) + "), but entry ";
  std::vector<int> kept;
  kept.reserve(sweeps.size());
  for (std::size_t i = 0; i < sweeps.size(); ++i) {
    const double sweep = sweeps[i];
    const double least = kept.empty() ? 1.0 : kept.back() + 1.0;
    if (!(sweep >= least && sweep <= iter) || std::trunc(sweep) != sweep) {
      throw std::invalid_argument(expected + std::to_string(i + 1) + " is " +
                                  (R_IsNA(sweep) ? std::string("NA") : formatNumber(sweep)));
    }
    kept.push_back(static_cast<int>(sweep));
  }
  return kept;
}

}  // namespace

namespace {

const char* const kColumnForms =
    "a list holding codes, variable and levels (a factor), values and variable (numbers), or p, i, x, rows and "
    "variable (a sparse matrix)";

[[noreturn]] void refuseColumn(const std::string& where, const std::string& what) {
  throw std::invalid_argument(where + ": " + what);
}

// A whole number from 0 to most, given as an integer or a double.
double columnCount(SEXP x, const std::string& where, const char* name, double most) {
  const std::string expected =
      std::string(name) + " must be a single whole number from 0 to " + formatNumber(most) + ", not ";
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) refuseColumn(where, expected + kindOf(x));
  if (Rf_xlength(x) != 1) refuseColumn(where, expected + "a value of length " + std::to_string(Rf_xlength(x)));
  double value;
  if (TYPEOF(x) == INTSXP) {
    const int v = elementsOf<int>(x, INTEGER)[0];
    if (v == NA_INTEGER) refuseColumn(where, expected + "NA");
    value = v;
  } else {
    value = elementsOf<double>(x, REAL)[0];
    if (ISNA(value)) refuseColumn(where, expected + "NA");
  }
  if (!(value >= 0.0 && value <= most) || std::trunc(value) != value) refuseColumn(where, expected + formatNumber(value));
  return value;
}

// A single finite number.
double columnNumber(SEXP x, const std::string& where, const char* name) {
  const std::string expected = std::string(name) + " must be a single finite number, not ";
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) refuseColumn(where, expected + kindOf(x));
  if (Rf_xlength(x) != 1) refuseColumn(where, expected + "a value of length " + std::to_string(Rf_xlength(x)));
  double value;
  if (TYPEOF(x) == INTSXP) {
    const int v = elementsOf<int>(x, INTEGER)[0];
    value = v == NA_INTEGER ? NA_REAL : v;
  } else {
    value = elementsOf<double>(x, REAL)[0];
  }
  if (!std::isfinite(value)) refuseColumn(where, expected + (ISNA(value) ? std::string("NA") : formatNumber(value)));
  return value;
}

// A vector of the given type, with at most as many elements as a count holds.
SEXP columnVector(SEXP x, SEXPTYPE type, const std::string& where, const char* name, const char* expected) {
  if (TYPEOF(x) != type) refuseColumn(where, std::string(name) + " must be " + expected + ", not " + kindOf(x));
  if (Rf_xlength(x) > kMaxCount) {
    refuseColumn(where, std::string(name) + " has " + std::to_string(static_cast<std::int64_t>(Rf_xlength(x))) +
                            " elements, more than the 2147483647 a column may have");
  }
  return x;
}

SEXP columnPart(const Rcpp::List& column, const std::string& where, const char* name) {
  SEXP x = findSetting(column, name);
  if (x == nullptr) refuseColumn(where, std::string("it has no element ") + name + ": a column is " + kColumnForms);
  return x;
}

// The variables a column covers must have numbers below 2147483647, as a
// triplet's variable number must.
void checkColumnSpan(const DataColumn& c, const std::string& where) {
  if (static_cast<std::int64_t>(c.first) + c.width > kMaxCount) {
    refuseColumn(where, "its variables " + std::to_string(c.first) + " to " +
                            std::to_string(static_cast<std::int64_t>(c.first) + c.width - 1) +
                            " reach past the largest variable number, 2147483646");
  }
}

DataColumn readCodesColumn(const Rcpp::List& column, const std::string& where) {
  DataColumn c;
  c.kind = DataColumn::kCodes;
  SEXP codes = columnVector(columnPart(column, where, "codes"), INTSXP, where, "codes",
                            "an integer vector (a factor's codes)");
  c.length = static_cast<std::size_t>(Rf_xlength(codes));
  c.first = static_cast<int>(columnCount(columnPart(column, where, "variable"), where, "variable", kMaxCount - 1));
  c.width = static_cast<int>(columnCount(columnPart(column, where, "levels"), where, "levels", kMaxCount));
  checkColumnSpan(c, where);
  c.codes = elementsOf<int>(codes, INTEGER);
  return c;
}

DataColumn readValuesColumn(const Rcpp::List& column, const std::string& where) {
  DataColumn c;
  c.kind = DataColumn::kValues;
  SEXP values = columnPart(column, where, "values");
  columnVector(values, TYPEOF(values) == INTSXP ? INTSXP : REALSXP, where, "values", "a double or integer vector");
  c.length = static_cast<std::size_t>(Rf_xlength(values));
  c.first = static_cast<int>(columnCount(columnPart(column, where, "variable"), where, "variable", kMaxCount - 1));
  c.width = 1;
  SEXP center = findSetting(column, "center");
  SEXP scale = findSetting(column, "scale");
  if ((center == nullptr) != (scale == nullptr)) {
    refuseColumn(where, center == nullptr ? "it has a scale without a center: give both or neither"
                                          : "it has a center without a scale: give both or neither");
  }
  if (center != nullptr) {
    c.scaled = true;
    c.center = columnNumber(center, where, "center");
    c.scale = columnNumber(scale, where, "scale");
    if (c.scale == 0.0) refuseColumn(where, "scale must not be 0");
  }
  if (TYPEOF(values) == INTSXP) {
    c.integers = elementsOf<int>(values, INTEGER);
  } else {
    c.values = elementsOf<double>(values, REAL);
  }
  return c;
}

DataColumn readSparseColumn(const Rcpp::List& column, const std::string& where) {
  DataColumn c;
  c.kind = DataColumn::kSparse;
  SEXP p = columnVector(columnPart(column, where, "p"), INTSXP, where, "p", "an integer vector of column starts");
  SEXP i = columnVector(columnPart(column, where, "i"), INTSXP, where, "i", "an integer vector of rows (from 0)");
  SEXP x = columnVector(columnPart(column, where, "x"), REALSXP, where, "x", "a double vector");
  c.length = static_cast<std::size_t>(columnCount(columnPart(column, where, "rows"), where, "rows", kMaxCount));
  c.first = static_cast<int>(columnCount(columnPart(column, where, "variable"), where, "variable", kMaxCount - 1));
  const R_xlen_t starts = Rf_xlength(p);
  if (starts < 1) refuseColumn(where, "p must hold at least one column start (0), not none");
  c.width = static_cast<int>(starts - 1);
  checkColumnSpan(c, where);
  c.pointers = elementsOf<int>(p, INTEGER);
  c.rowIndex = elementsOf<int>(i, INTEGER);
  c.stored = elementsOf<double>(x, REAL);
  const R_xlen_t count = Rf_xlength(i);
  if (Rf_xlength(x) != count) {
    refuseColumn(where, "i has " + std::to_string(count) + " elements but x has " + std::to_string(Rf_xlength(x)) +
                            ": one row per stored value");
  }
  if (c.pointers[0] != 0) refuseColumn(where, "p must start at 0, not " + formatDim(c.pointers[0]));
  for (int k = 0; k < c.width; ++k) {
    const int to = c.pointers[k + 1];
    if (to == NA_INTEGER || to < c.pointers[k] || to > count) {
      refuseColumn(where, "p entry " + std::to_string(k + 2) + " is " + formatDim(to) +
                              ": column starts must rise from 0 to the number of stored values (" +
                              std::to_string(count) + ")");
    }
  }
  if (c.pointers[c.width] != count) {
    refuseColumn(where, "p ends at " + std::to_string(c.pointers[c.width]) + ", but there are " +
                            std::to_string(count) + " stored values: its last entry must be their number");
  }
  for (R_xlen_t k = 0; k < count; ++k) {
    const int r = c.rowIndex[k];
    if (r == NA_INTEGER || r < 0 || static_cast<std::size_t>(r) >= c.length) {
      refuseColumn(where, "i entry " + std::to_string(k + 1) + " is " + formatDim(r) +
                              ", not a row from 0 to rows - 1 (" +
                              std::to_string(static_cast<std::int64_t>(c.length) - 1) + ")");
    }
  }
  SEXP divisors = findSetting(column, "divisors");
  if (divisors != nullptr) {
    columnVector(divisors, REALSXP, where, "divisors", "a double vector, one per column");
    if (Rf_xlength(divisors) != c.width) {
      refuseColumn(where, "divisors has " + std::to_string(Rf_xlength(divisors)) + " elements, but the matrix has " +
                              std::to_string(c.width) + " columns");
    }
    c.divisors = elementsOf<double>(divisors, REAL);
    for (int k = 0; k < c.width; ++k) {
      if (!(std::isfinite(c.divisors[k]) && c.divisors[k] > 0.0)) {
        refuseColumn(where, "divisors entry " + std::to_string(k + 1) + " is " + formatNumber(c.divisors[k]) +
                                ", not a finite number above 0");
      }
    }
  }
  return c;
}

// lColumns, with mX (read before) holding no rows and the number of cases
// checked against iCases (0: not given).
ColumnData readColumns(const Rcpp::List& settings, const Rcpp::NumericMatrix& mX, int givenCases) {
  SEXP list = lookupSetting(settings, "lColumns");
  if (TYPEOF(list) != VECSXP) {
    throw std::invalid_argument(std::string("lColumns must be a list of columns, not ") + kindOf(list));
  }
  if (mX.nrow() != 0) {
    throw std::invalid_argument("mX has " + std::to_string(mX.nrow()) +
                                " rows, but lColumns gives the data: mX must then be a matrix of 0 rows");
  }
  ColumnData data;
  const R_xlen_t count = Rf_xlength(list);
  for (R_xlen_t k = 0; k < count; ++k) {
    const std::string where = "lColumns element " + std::to_string(k + 1);
    SEXP element = VECTOR_ELT(list, k);
    if (TYPEOF(element) != VECSXP) {
      refuseColumn(where, std::string("a column is ") + kColumnForms + ", not " + kindOf(element));
    }
    const Rcpp::List column(element);
    const bool codes = findSetting(column, "codes") != nullptr;
    const bool values = findSetting(column, "values") != nullptr;
    const int forms = codes + values + (findSetting(column, "p") != nullptr);
    if (forms != 1) {
      refuseColumn(where, std::string(forms == 0 ? "it holds none" : "it holds more than one") +
                              " of codes, values and p: a column is " + kColumnForms);
    }
    DataColumn c = codes ? readCodesColumn(column, where)
                   : values ? readValuesColumn(column, where) : readSparseColumn(column, where);
    if (k > 0 && c.length != data.columns[0].length) {
      refuseColumn(where, "it has " + std::to_string(c.length) + " rows, but element 1 has " +
                              std::to_string(data.columns[0].length) + ": every column has one row per case");
    }
    data.columns.push_back(c);
  }
  if (data.columns.empty()) {
    if (givenCases == 0) throw std::invalid_argument("lColumns has no columns: give the number of cases as iCases");
    data.cases = givenCases;
    return data;
  }
  const std::size_t length = data.columns[0].length;
  if (givenCases > 0 && static_cast<std::size_t>(givenCases) != length) {
    throw std::invalid_argument("iCases is " + std::to_string(givenCases) + ", but the columns of lColumns have " +
                                std::to_string(length) + " rows: with lColumns, iCases must be their number of rows");
  }
  if (length == 0) throw std::invalid_argument("the columns of lColumns have 0 rows: the data need at least 1 case");
  data.cases = static_cast<int>(length);
  return data;
}

}  // namespace

// The arguments of a braced initialisation are evaluated in the order written:
// the reading order.
TrainSettings readTrainSettings(const Rcpp::List& settings) {
  TrainSettings s{readInt(settings, "iIter"),
                  readDouble(settings, "dStdev"),
                  readIntVector(settings, "vK"),
                  readFlag(settings, "bIntercept"),
                  readDoubleVector(settings, "vLambda"),
                  readMatrix(settings, "mX"),
                  readDoubleVector(settings, "vY")};
  s.threads = readThreads(settings);
  s.fitStats = hasSetting(settings, "bFitStats") && readFlag(settings, "bFitStats");
  const bool hasMatrix = hasSetting(settings, "mValidX");
  if (hasMatrix) s.validMatrix = readNamedMatrix(settings, "mValidX");
  const bool hasTargets = hasSetting(settings, "vValidY");
  if (hasTargets) s.validTargets = readNamedDoubleVector(settings, "vValidY");
  if (hasMatrix != hasTargets) {
    throw std::invalid_argument(hasMatrix ? "mValidX is given without vValidY: validation data need both"
                                          : "vValidY is given without mValidX: validation data need both");
  }
  s.validated = hasMatrix;
  if (hasSetting(settings, "iPatience")) s.patience = readPatience(settings, s.validated);
  if (hasSetting(settings, "fCallback")) s.callback = readFunction(settings, "fCallback");
  s.warmStart = hasSetting(settings, "vStartWeights");
  if (s.warmStart) s.startWeights = readNamedDoubleVector(settings, "vStartWeights");
  if (hasSetting(settings, "sLoss")) s.loss = readLoss(settings);
  s.weighted = hasSetting(settings, "vCaseWeights");
  if (s.weighted) s.caseWeights = readNamedDoubleVector(settings, "vCaseWeights");
  s.validWeighted = hasSetting(settings, "vValidCaseWeights");
  if (s.validWeighted) {
    s.validCaseWeights = readNamedDoubleVector(settings, "vValidCaseWeights");
    if (!s.validated) {
      throw std::invalid_argument("vValidCaseWeights needs validation data (mValidX and vValidY) to weigh");
    }
  }
  s.cases = readCases(settings);
  if (hasSetting(settings, "sPenalty")) s.penalty = readPenalty(settings);
  if (hasSetting(settings, "sMajoriser")) s.majoriser = readMajoriser(settings, s.loss);
  s.keeping = hasSetting(settings, "vKeepSweeps");
  if (s.keeping) s.keepSweeps = readKeepSweeps(settings, s.iIter);
  s.threadsGiven = hasSetting(settings, "iThreads");
  s.exactThreads = hasSetting(settings, "bExactThreads") && readFlag(settings, "bExactThreads");
  s.columnar = hasSetting(settings, "lColumns");
  if (s.columnar) s.columns = readColumns(settings, s.mX, s.cases);
  return s;
}

PredictSettings readPredictSettings(const Rcpp::List& settings) {
  PredictSettings s{readMatrix(settings, "mX"),
                    readIntVector(settings, "factors"),
                    readDoubleVector(settings, "weights"),
                    readFlag(settings, "truncate"),
                    readDouble(settings, "min.target"),
                    readDouble(settings, "max.target"),
                    readDouble(settings, "variables")};
  s.threads = readThreads(settings);
  s.cases = readCases(settings);
  s.exactThreads = hasSetting(settings, "bExactThreads") && readFlag(settings, "bExactThreads");
  s.columnar = hasSetting(settings, "lColumns");
  if (s.columnar) s.columns = readColumns(settings, s.mX, s.cases);
  return s;
}

}  // namespace veltrano
