// Reading the named lists of settings (see settings_fields.h).
#include "settings_fields.h"

#include <climits>
#include <cmath>

namespace {

// Logicals fail as well, so TRUE is not read as 1. R's plain NA is a logical, which is why
// whole_or_na() tests for it separately.
bool is_number_vector(SEXP value) {
    // A factor is an integer vector with levels: not a number.
    return (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) &&
           !Rf_isFactor(value);
}

// The number of an integer or double vector's element k, NA as NaN.
double number_at(SEXP value, R_xlen_t k) {
    // R stores an integer NA as the smallest int, so a plain cast would yield a large negative
    // number. A double NA is already a NaN and needs no such step.
    if (TYPEOF(value) == INTSXP) {
        const int v = INTEGER(value)[k];
        return v == NA_INTEGER ? NAN : static_cast<double>(v);
    }
    return REAL(value)[k];
}

}  // namespace

void refuse_setting(const std::string& field, const std::string& what) {
    throw kavri_settings_error(field + " " + what);
}

// Both R's empty list() and an unnamed list have NULL names, so both are refused.
settings_fields::settings_fields(SEXP list, const std::string& within)
    : prefix_(within.empty() ? "" : within + "$") {
    const std::string what = within.empty() ? "settings" : within;
    SEXP names = TYPEOF(list) == VECSXP ? Rf_getAttrib(list, R_NamesSymbol)
                                        : R_NilValue;
    if (TYPEOF(list) != VECSXP || Rf_isNull(names)) {
        refuse_setting(what, "must be a named list");
    }
    // A partly named list such as list(a = 1, 2) has names, but the unnamed element's name is "".
    for (R_xlen_t k = 0; k < Rf_xlength(list); ++k) {
        if (STRING_ELT(names, k) == NA_STRING ||
            CHAR(STRING_ELT(names, k))[0] == '\0') {
            refuse_setting(what, "must name every element");
        }
    }
    // Assigned only after the type check, because Rcpp::List would coerce some other types to a
    // list instead of refusing them.
    list_ = Rcpp::List(list);
}

// The check comes first so that a missing name raises a kavri_settings_error and not Rcpp's own
// index error. A field that is present but NULL passes.
SEXP settings_fields::field(const char* name) const {
    if (!list_.containsElementNamed(name)) {
        refuse_setting(named(name), "is missing from the settings");
    }
    return list_[name];
}

bool settings_fields::is_null(const char* name) const {
    return Rf_isNull(field(name));
}

// The list of choices for the message is built while searching, so it is complete only once
// nothing has matched. NA and "" are already refused by text().
std::string settings_fields::choice(
    const char* name, std::initializer_list<const char*> choices) const {
    const std::string value = text(name);
    std::string listed;
    for (const char* c : choices) {
        if (value == c) return value;
        listed += std::string(listed.empty() ? "" : ", ") + "\"" + c + "\"";
    }
    refuse_setting(named(name), "must be one of " + listed);
}

std::string settings_fields::text(const char* name, bool nonempty) const {
    SEXP value = field(name);
    if (TYPEOF(value) != STRSXP || Rf_xlength(value) != 1 ||
        STRING_ELT(value, 0) == NA_STRING ||
        (nonempty && CHAR(STRING_ELT(value, 0))[0] == '\0')) {
        refuse_setting(named(name), "must be one string");
    }
    return CHAR(STRING_ELT(value, 0));
}

// A zero-length character vector gives an empty result, while NULL is refused because it is not a
// character vector.
std::vector<std::string> settings_fields::texts(const char* name) const {
    SEXP value = field(name);
    if (TYPEOF(value) != STRSXP) refuse_setting(named(name), "must be strings");
    std::vector<std::string> read;
    for (R_xlen_t k = 0; k < Rf_xlength(value); ++k) {
        if (STRING_ELT(value, k) == NA_STRING ||
            CHAR(STRING_ELT(value, k))[0] == '\0') {
            refuse_setting(named(name), "must be strings, none NA or empty");
        }
        read.push_back(CHAR(STRING_ELT(value, k)));
    }
    return read;
}

bool settings_fields::flag(const char* name) const {
    SEXP value = field(name);
    // A logical NA is a nonzero int, so without this test it would be returned as true.
    if (TYPEOF(value) != LGLSXP || Rf_xlength(value) != 1 ||
        LOGICAL(value)[0] == NA_LOGICAL) {
        refuse_setting(named(name), "must be TRUE or FALSE");
    }
    return LOGICAL(value)[0] != 0;
}

int settings_fields::whole(const char* name, int lowest, int highest) const {
    SEXP value = field(name);
    const double v = is_number_vector(value) && Rf_xlength(value) == 1
                         ? number_at(value, 0)
                         : NAN;
    // NaN fails every comparison.
    if (!(v >= lowest && v <= highest && v == std::floor(v))) {
        refuse_setting(named(name), "must be a whole number from " +
                                 std::to_string(lowest) + " to " +
                                 std::to_string(highest));
    }
    return static_cast<int>(v);
}

int settings_fields::whole_or_na(const char* name, int lowest, int highest,
                                 int if_na) const {
    SEXP value = field(name);
    const bool is_na =
        Rf_xlength(value) == 1 &&
        ((TYPEOF(value) == LGLSXP && LOGICAL(value)[0] == NA_LOGICAL) ||
         (is_number_vector(value) && std::isnan(number_at(value, 0))));
    // Everything but a single NA or NaN goes to whole(), which refuses NULL, longer vectors and
    // wrong types. `if_na` is returned without a check against the range.
    return is_na ? if_na : whole(name, lowest, highest);
}

double settings_fields::number(const char* name) const {
    SEXP value = field(name);
    if (!is_number_vector(value) || Rf_xlength(value) != 1) {
        refuse_setting(named(name), "must be one number");
    }
    return number_at(value, 0);
}

std::vector<int> settings_fields::indices(const char* name,
                                          bool increasing) const {
    SEXP value = field(name);
    std::vector<int> read;
    // Only NULL means no indices: a zero-length vector is refused below.
    if (Rf_isNull(value)) return read;
    if (!is_number_vector(value) || Rf_xlength(value) < 1) {
        refuse_setting(named(name), "must be NULL or a vector of indices");
    }
    for (R_xlen_t k = 0; k < Rf_xlength(value); ++k) {
        const double v = number_at(value, k);
        // The upper limit keeps the cast to int in range. Whether an index exceeds the number of
        // variables is not checked here.
        if (!(v >= 1 && v <= INT_MAX && v == std::floor(v))) {
            refuse_setting(named(name), "must be whole numbers from 1, none NA");
        }
        // `read` is already 0-based, so v - 1 is compared. For 2, 5, 5 it holds 1 and 4 when the
        // second 5 gives 4 <= 4, a refusal. Without `increasing`, repeats and any order pass.
        if (increasing && !read.empty() && v - 1 <= read.back()) {
            refuse_setting(named(name), "must be strictly increasing");
        }
        read.push_back(static_cast<int>(v) - 1);
    }
    return read;
}
