// Registration of the .Call routines and their entry points: the two
// forward-selection routines (the fixed contract of the package, which the tests,
// tools/fuzz.R and the benchmarks call), and for tests and benchmarks the
// Gram product with the name of the native kernel's build and the engine's
// F tail. The engine's entry point is in engine.cpp, stability selection's in
// stability.cpp, the sparse product's in sparse_gram.cpp (its column sums and
// squares in sparse_columns.cpp), the column store's
// in column_store.cpp, Kendall's tau in rank_correlation.cpp.
//
// The entry points follow Rcpp's generated wrappers (random-number scope,
// argument conversion through Rcpp and RcppArmadillo, exceptions turned into
// R conditions) but are written by hand, and compileAttributes() must not
// regenerate them, for these reasons:
//  - the generated wrapper converts by-value parameters while the call's
//    arguments are evaluated, in an order the compiler picks; here every
//    argument is converted into a local, in a fixed order, so that the first
//    bad argument in that order is the one reported;
//  - the results are written into `adj` and `res_list`, so these must be the
//    caller's own double matrix and list. A converted copy would take the
//    results and drop them, so any other type is rejected;
//  - R's coercion of the other storage types, and the expansion of an ALTREP
//    vector, run R code that can end in an R error (a warning that a handler
//    turns into an error, exhausted memory). They run here under unwind
//    protection, so that such an error leaves through the C++ frames and
//    releases the arguments already converted, where the generated wrapper
//    would leave them protected for good;
//  - a matrix whose dimensions promise more elements than it holds (R does
//    not build one, but unserialize() of damaged data can), and an input
//    matrix too large for Armadillo's 32-bit index words, are rejected
//    before any view is made of them, since every read and write trusts the
//    dimensions.
#include "column_store.h"
#include "engine.h"
#include "f_tail.h"
#include "rank_correlation.h"
#include "selection.h"
#include "sizes.h"
#include "sparse_columns.h"
#include "sparse_gram.h"
#include "stability.h"

#include <R_ext/Rdynload.h>

#include <stdexcept>
#include <string>

namespace {

typedef Rcpp::traits::input_parameter<const arma::mat&>::type matrix_view;
typedef Rcpp::traits::input_parameter<const arma::vec&>::type vector_view;

void require_type(SEXP value, int target) {
    if (TYPEOF(value) != target) {
        throw Rcpp::not_compatible(
            "Not compatible with requested type: [type=%s; target=%s].",
            Rf_type2char(TYPEOF(value)), Rf_type2char(target));
    }
}

// R's storage types that the conversions coerce into one another.
bool is_storage_type(SEXP value) {
    switch (TYPEOF(value)) {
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

// value as R type `target`, with its data in memory: a value of another
// storage type is coerced by R, and an ALTREP vector (a compact sequence, for
// instance) allocates its data when first asked for it; both happen under
// unwind protection. Any other value is returned unchanged, for the
// conversion that follows to report its type.
Rcpp::RObject coerced(SEXP value, int target) {
    if (!is_storage_type(value)) {
        return Rcpp::RObject(value);
    }
    return Rcpp::RObject(Rcpp::unwindProtect([value, target]() {
        SEXP result = PROTECT(TYPEOF(value) == target
                                  ? value
                                  : Rf_coerceVector(value, target));
        // Asking for the data pointer makes an ALTREP vector allocate it.
        if (target == REALSXP) {
            static_cast<void>(REAL(result));
        } else {
            static_cast<void>(LOGICAL(result));
        }
        UNPROTECT(1);
        return result;
    }));
}

// Rejects a matrix whose dimensions do not describe exactly its elements.
void require_consistent_dims(SEXP value) {
    if (!Rf_isMatrix(value)) {
        return;  // the matrix conversion reports it
    }
    const int* dims = INTEGER(Rf_getAttrib(value, R_DimSymbol));
    const R_xlen_t product = static_cast<R_xlen_t>(dims[0]) * dims[1];
    const R_xlen_t length = XLENGTH(value);
    if (dims[0] < 0 || dims[1] < 0 || product != length) {
        throw Rcpp::not_compatible(
            "dims [product %s] do not match the length of object [%s]",
            product, length);
    }
}

// An input matrix as double storage, ready for a read-only view. Armadillo's
// 32-bit index words count at most 2^32 - 1 elements; a view of more would
// wrap its element count and index arithmetic silently, so such a matrix
// fails as Armadillo fails for one it would create, before any coercion.
Rcpp::RObject double_matrix_data(SEXP value) {
    require_consistent_dims(value);
    if (is_storage_type(value) && XLENGTH(value) > largest_indexable) {
        throw std::logic_error(
            "Mat::init(): requested size is too large; suggest to enable "
            "ARMA_64BIT_WORD");
    }
    return coerced(value, REALSXP);
}

// A scalar argument: its length is checked before its type, as Rcpp's
// conversion does, so only a value of length 1 is coerced here.
template <typename T>
T scalar(SEXP value, int target) {
    return Rcpp::as<T>(Rf_length(value) == 1 ? coerced(value, target)
                                             : Rcpp::RObject(value));
}

// The caller's own list, which receives the node result vectors.
Rcpp::List caller_list(SEXP value) {
    require_type(value, VECSXP);
    return Rcpp::List(value);
}

// The caller's own double matrix, which receives the adjacency marks.
Rcpp::NumericMatrix caller_double_matrix(SEXP value) {
    require_type(value, REALSXP);
    require_consistent_dims(value);
    return Rcpp::NumericMatrix(value);
}

}  // namespace

// Arguments are converted in this order: x, coef_mat, gram, ini_sel, the
// double scalars, use_gram, res_list, adj.
RcppExport SEXP _kavri_forward_loop_pvalue_cpp(
    SEXP xSEXP, SEXP coef_matSEXP, SEXP gramSEXP, SEXP ini_selSEXP,
    SEXP adjSEXP, SEXP res_listSEXP, SEXP alphaSEXP, SEXP use_gramSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rcpp_rngScope_gen;
    const Rcpp::RObject x_data = double_matrix_data(xSEXP);
    matrix_view x(x_data);
    const Rcpp::RObject coef_mat_data = double_matrix_data(coef_matSEXP);
    matrix_view coef_mat(coef_mat_data);
    const Rcpp::RObject gram_data = double_matrix_data(gramSEXP);
    matrix_view gram(gram_data);
    const Rcpp::RObject ini_sel_data = coerced(ini_selSEXP, REALSXP);
    vector_view ini_sel(ini_sel_data);
    const double alpha = scalar<double>(alphaSEXP, REALSXP);
    const bool use_gram = scalar<bool>(use_gramSEXP, LGLSXP);
    Rcpp::List res_list = caller_list(res_listSEXP);
    Rcpp::NumericMatrix adj = caller_double_matrix(adjSEXP);
    forward_loop_pvalue_cpp(x, coef_mat, gram, ini_sel, adj, res_list, alpha,
                            use_gram);
    return R_NilValue;
    END_RCPP
}

RcppExport SEXP _kavri_forward_loop_bic_cpp(
    SEXP xSEXP, SEXP coef_matSEXP, SEXP gramSEXP, SEXP ini_selSEXP,
    SEXP adjSEXP, SEXP res_listSEXP, SEXP tolSEXP, SEXP offsetSEXP,
    SEXP penaltySEXP, SEXP use_gramSEXP) {
    BEGIN_RCPP
    Rcpp::RNGScope rcpp_rngScope_gen;
    const Rcpp::RObject x_data = double_matrix_data(xSEXP);
    matrix_view x(x_data);
    const Rcpp::RObject coef_mat_data = double_matrix_data(coef_matSEXP);
    matrix_view coef_mat(coef_mat_data);
    const Rcpp::RObject gram_data = double_matrix_data(gramSEXP);
    matrix_view gram(gram_data);
    const Rcpp::RObject ini_sel_data = coerced(ini_selSEXP, REALSXP);
    vector_view ini_sel(ini_sel_data);
    const double tol = scalar<double>(tolSEXP, REALSXP);
    const double offset = scalar<double>(offsetSEXP, REALSXP);
    const double penalty = scalar<double>(penaltySEXP, REALSXP);
    const bool use_gram = scalar<bool>(use_gramSEXP, LGLSXP);
    Rcpp::List res_list = caller_list(res_listSEXP);
    Rcpp::NumericMatrix adj = caller_double_matrix(adjSEXP);
    forward_loop_bic_cpp(x, coef_mat, gram, ini_sel, adj, res_list, tol,
                         offset, penalty, use_gram);
    return R_NilValue;
    END_RCPP
}

// gram_cpp(z, kernel, threads): z'z of the double matrix z as a new p x p
// matrix, by the kernel named "native" or "blas", as the engine computes it
// (the native kernel on `threads` threads).
RcppExport SEXP _kavri_gram_cpp(SEXP zSEXP, SEXP kernelSEXP,
                                SEXP threadsSEXP) {
    BEGIN_RCPP
    require_type(zSEXP, REALSXP);
    if (!Rf_isMatrix(zSEXP)) {
        throw std::invalid_argument("z must be a double matrix");
    }
    require_consistent_dims(zSEXP);
    const std::string name = scalar<std::string>(kernelSEXP, STRSXP);
    if (name != "native" && name != "blas") {
        throw std::invalid_argument("kernel must be \"native\" or \"blas\"");
    }
    const gram_kernel kernel =
        name == "native" ? gram_kernel::native : gram_kernel::blas;
    const int n = Rf_nrows(zSEXP);
    const int p = Rf_ncols(zSEXP);
    const arma::mat z(REAL(zSEXP), n, p, false, true);
    Rcpp::NumericMatrix G(Rcpp::no_init(p, p));
    arma::mat G_view(G.begin(), p, p, false, true);
    progress_bar no_progress(false);
    const int threads =
        std::max(1, static_cast<int>(scalar<double>(threadsSEXP, REALSXP)));
    compute_gram_tiles(z, kernel, threads, G_view, no_progress);
    return G;
    END_RCPP
}

RcppExport SEXP _kavri_gram_kernel_name_cpp() {
    BEGIN_RCPP
    return Rcpp::wrap(native_gram_kernel_name());
    END_RCPP
}

// log_f_tail_cpp(f, df): ln P(F(1, df) > f) elementwise by the engine's own
// tail function (f_tail.h), for the tests against pf().
RcppExport SEXP _kavri_log_f_tail_cpp(SEXP fSEXP, SEXP dfSEXP) {
    BEGIN_RCPP
    const Rcpp::NumericVector f(fSEXP);
    const Rcpp::NumericVector df(dfSEXP);
    if (f.size() != df.size()) {
        throw std::invalid_argument("f and df must have the same length");
    }
    Rcpp::NumericVector out(f.size());
    for (R_xlen_t k = 0; k < f.size(); ++k) {
        out[k] = log_f1_upper_tail(f[k], df[k]);
    }
    return out;
    END_RCPP
}

// R's routine table stores untyped function pointers. The cast goes through
// void (*)(void), the type that converts to and from any function pointer.

template <typename Routine>
DL_FUNC as_dl_func(Routine routine) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(routine));
}

static const R_CallMethodDef CallEntries[] = {
    {"_kavri_forward_loop_pvalue_cpp",
     as_dl_func(&_kavri_forward_loop_pvalue_cpp), 8},
    {"_kavri_forward_loop_bic_cpp", as_dl_func(&_kavri_forward_loop_bic_cpp),
     10},
    {"_kavri_engine_cpp", as_dl_func(&_kavri_engine_cpp), 2},
    {"_kavri_store_columns_cpp", as_dl_func(&_kavri_store_columns_cpp), 2},
    {"_kavri_gram_cpp", as_dl_func(&_kavri_gram_cpp), 3},
    {"_kavri_gram_kernel_name_cpp", as_dl_func(&_kavri_gram_kernel_name_cpp),
     0},
    {"_kavri_kendall_cpp", as_dl_func(&_kavri_kendall_cpp), 3},
    {"_kavri_log_f_tail_cpp", as_dl_func(&_kavri_log_f_tail_cpp), 2},
    {"_kavri_stability_cpp", as_dl_func(&_kavri_stability_cpp), 3},
    {"_kavri_sparse_gram_cpp", as_dl_func(&_kavri_sparse_gram_cpp), 6},
    {"_kavri_sparse_moments_cpp", as_dl_func(&_kavri_sparse_moments_cpp), 4},
    {NULL, NULL, 0}};

RcppExport void R_init_kavri(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
