# Command-line arguments read by a table of options: the one parser of the
# command line (kavri_main(), R/cli.R) and of the scripts under tools/ and
# bench/, which source this file from the source tree. Base R only, so that
# it runs sourced on its own.

# Reads "--name value", "--name=value", "-x value" (x a short form) and flags
# ("--name", and "--no-name" for a negatable flag) by `options_table`, a list
# of entries, each a list with
#   name        the long name, without "--"
#   short       a one-letter short form, or NULL
#   value       the placeholder of its value (e.g. "FILE"), or NULL for a flag
#   negatable   for a flag: "--no-<name>" is accepted and gives FALSE
#   repeatable  for a value: every value given is kept, in order
# Returns a named list with an element per option given: its text (all texts
# for a repeatable option; the last one otherwise) or, for a flag, TRUE or
# FALSE. What cannot be read is an error of class "usage_error" naming the
# argument.
parse_arguments <- function(args, options_table) {
  names(options_table) <- vapply(options_table, `[[`, "", "name")
  with_short <- Filter(function(entry) !is.null(entry$short), options_table)
  shorts <- structure(vapply(with_short, `[[`, "", "name"),
                      names = vapply(with_short, `[[`, "", "short"))
  given <- list()
  k <- 1
  while (k <= length(args)) {
    arg <- args[[k]]
    value <- NULL
    if (startsWith(arg, "--") && nchar(arg) > 2) {
      name <- substring(arg, 3)
      if (grepl("=", name, fixed = TRUE)) {
        value <- sub("^[^=]*=", "", name)
        name <- sub("=.*$", "", name)
      }
    } else if (grepl("^-[[:alpha:]]$", arg) && substring(arg, 2) %in% names(shorts)) {
      name <- shorts[[substring(arg, 2)]]
    } else {
      usage_stop("unknown argument '", arg, "'")
    }
    flag <- TRUE
    negated <- sub("^no-", "", name)
    if (!name %in% names(options_table) && startsWith(name, "no-") &&
        isTRUE(options_table[[negated]]$negatable)) {
      name <- negated
      flag <- FALSE
    }
    entry <- options_table[[name]]
    if (is.null(entry)) usage_stop("unknown option '", sub("=.*$", "", arg), "'")
    if (is.null(entry$value)) {
      if (!is.null(value)) usage_stop("--", name, " takes no value")
      given[[name]] <- flag
    } else {
      if (is.null(value)) {
        if (k == length(args)) usage_stop("--", name, " needs a value")
        k <- k + 1
        value <- args[[k]]
      }
      given[[name]] <- if (isTRUE(entry$repeatable)) c(given[[name]], value) else value
    }
    k <- k + 1
  }
  given
}

usage_stop <- function(...) {
  stop(structure(class = c("usage_error", "error", "condition"),
                 list(message = paste0(...), call = NULL)))
}
