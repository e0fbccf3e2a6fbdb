// Reading the named lists of settings that R hands the entry points
// (settings_fields.cpp). The entries are callable directly with .Call, so
// every field is checked here as it is read: present, of its type, of length
// one where scalar, not NA, within its range. A refusal is a
// kavri_settings_error whose message begins with the field's name, which R
// (R/engine.R) turns into its own condition of that class.
#ifndef KAVRI_SETTINGS_FIELDS_H
#define KAVRI_SETTINGS_FIELDS_H

#include <RcppArmadillo.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

// A malformed settings object. Declared in the global namespace: R sees the
// C++ type's name as the condition's first class, "kavri_settings_error".
class kavri_settings_error : public std::invalid_argument {
public:
    explicit kavri_settings_error(const std::string& message)
        : std::invalid_argument(message) {}
};

// Throws kavri_settings_error("<field> <what>").
[[noreturn]] void refuse_setting(const std::string& field,
                                 const std::string& what);

// The fields of one named list, read by name.
class settings_fields {
public:
    // `list` must be a list whose every element is named. `within` names
    // the list when it is itself a field ("store"): its fields are then
    // named as "store$run".
    explicit settings_fields(SEXP list, const std::string& within = "");

    // The field's value; refused when the list has no such name.
    SEXP field(const char* name) const;
    // The field is present and NULL.
    bool is_null(const char* name) const;

    // One of `choices`.
    std::string choice(const char* name,
                       std::initializer_list<const char*> choices) const;
    // A string that is not NA (and, with nonempty, not "").
    std::string text(const char* name, bool nonempty = true) const;
    // Strings, none NA or "".
    std::vector<std::string> texts(const char* name) const;
    // TRUE or FALSE.
    bool flag(const char* name) const;
    // A whole number from lowest to highest (integer, or a double holding
    // one).
    int whole(const char* name, int lowest, int highest) const;
    // The same, or NA (logical, integer or double) read as `if_na`.
    int whole_or_na(const char* name, int lowest, int highest,
                    int if_na) const;
    // A number, NA allowed (as NaN): the caller checks its range.
    double number(const char* name) const;
    // NULL (empty), or 1-based indices from 1, none NA, strictly increasing
    // when `increasing`: returned 0-based.
    std::vector<int> indices(const char* name, bool increasing) const;

    // Refuses the field `name` of this list: "<name> <what>".
    [[noreturn]] void refuse(const char* name, const std::string& what) const {
        refuse_setting(named(name), what);
    }

private:
    // The field as a message names it.
    std::string named(const char* name) const { return prefix_ + name; }

    Rcpp::List list_;
    std::string prefix_;
};

#endif
