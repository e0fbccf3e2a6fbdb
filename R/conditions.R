# Errors of kavri are conditions of class "kavri_error" and one of:
#   kavri_data_error      the data cannot be used (shape, types, values)
#   kavri_settings_error  an argument is invalid; its field `setting` names it
#   kavri_memory_error    the call cannot fit the memory it may use
#   kavri_worker_error    a worker of a future plan failed
# so that callers (the command line among them) can tell them apart without
# reading their messages. Its warnings are conditions of class
# "kavri_warning" and one of:
#   kavri_small_n_warning         too few observations for the BIC rule to
#                                 control false edges
#   kavri_unused_setting_warning  a setting of the criterion not in use
#   kavri_runaway_warning         settings that let nodes grow large
#   kavri_collinear_warning       exactly collinear columns
#   kavri_pairwise_warning        pairs of variables never observed together
#   kavri_candidates_warning      a candidate given more than once

kavri_stop <- function(class, message, setting = NULL) {
  stop(structure(
    class = c(class, "kavri_error", "error", "condition"),
    list(message = message, call = NULL, setting = setting)
  ))
}

kavri_warn <- function(class, message) {
  warning(structure(
    class = c(class, "kavri_warning", "warning", "condition"),
    list(message = message, call = NULL)
  ))
}

data_error <- function(...) {
  kavri_stop("kavri_data_error", paste0(...))
}

# An invalid value of the argument `setting`; the message starts with its
# name.
settings_error <- function(setting, ...) {
  kavri_stop("kavri_settings_error", paste0(...), setting = setting)
}

# An error of class kavri_error when the suggested package `package`, which
# `what` needs, is not installed.
require_suggested <- function(package, what) {
  if (!requireNamespace(package, quietly = TRUE)) {
    kavri_stop(NULL, paste0(what, " needs the ", package, " package; install it with ",
                            "install.packages(\"", package, "\")"))
  }
}
