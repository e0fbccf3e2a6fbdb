// Registration of the two .Call routines and their entry points.
//
// The entry points follow Rcpp's generated wrappers (random-number scope,
// argument conversion through Rcpp and RcppArmadillo, exceptions turned into
// R conditions) but are written by hand, and compileAttributes() must not
// regenerate them, for two reasons:
//  - the generated wrapper converts by-value parameters while the call's
//    arguments are evaluated, in an order the compiler picks; here every
//    argument is converted into a local, in a fixed order, so that the first
//    bad argument in that order is the one reported;
//  - the results are written into `adj` and `res_list`, so these must be the
//    caller's own double matrix and list. A converted copy would take the
//    results and drop them, so any other type is rejected.
#include "selection.h"

#include <R_ext/Rdynload.h>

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

// The caller's own list, which receives the node result vectors.
Rcpp::List caller_list(SEXP value) {
    require_type(value, VECSXP);
    return Rcpp::List(value);
}

// The caller's own double matrix, which receives the adjacency marks.
Rcpp::NumericMatrix caller_double_matrix(SEXP value) {
    require_type(value, REALSXP);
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
    matrix_view x(xSEXP);
    matrix_view coef_mat(coef_matSEXP);
    matrix_view gram(gramSEXP);
    vector_view ini_sel(ini_selSEXP);
    const double alpha = Rcpp::as<double>(alphaSEXP);
    const bool use_gram = Rcpp::as<bool>(use_gramSEXP);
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
    matrix_view x(xSEXP);
    matrix_view coef_mat(coef_matSEXP);
    matrix_view gram(gramSEXP);
    vector_view ini_sel(ini_selSEXP);
    const double tol = Rcpp::as<double>(tolSEXP);
    const double offset = Rcpp::as<double>(offsetSEXP);
    const double penalty = Rcpp::as<double>(penaltySEXP);
    const bool use_gram = Rcpp::as<bool>(use_gramSEXP);
    Rcpp::List res_list = caller_list(res_listSEXP);
    Rcpp::NumericMatrix adj = caller_double_matrix(adjSEXP);
    forward_loop_bic_cpp(x, coef_mat, gram, ini_sel, adj, res_list, tol,
                         offset, penalty, use_gram);
    return R_NilValue;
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
    {NULL, NULL, 0}};

RcppExport void R_init_kavri(DllInfo* dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
