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
//   bExactThreads (both drivers, last; flag: every phase on iThreads
//            threads, instead of as many as the work is worth)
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
  return s;
}

}  // namespace veltrano
