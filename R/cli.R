# The command line: kavri_main() reads the options, checks every value by the
# package's settings rules before any work, reads the input (R/cli-input.R),
# learns the network and writes its outputs (R/cli-output.R). Every error
# ends in one line "kavri: error: ..." on stderr and an exit status chosen by
# the error's class, an interrupt (Ctrl-C) in "kavri: interrupted" and 130 (a
# shell's status for a run ended by SIGINT); warnings are lines
# "kavri: warning: ..." as they arise.

#' Run the kavri command line
#'
#' The command-line front, `exec/kavri` in the installed package, calls
#' `kavri_main()` and exits with its value. It learns the dependence network
#' of the columns of a CSV file (`--input`, `-` for standard input), of a
#' Matrix Market file or directory (see [read_matrix_market_dir()]) or of the
#' bundled [sp500] returns, writes its edge list as CSV (or, for an `--output`
#' ending in `.graphml`, the network as GraphML, see [write_graphml()]) and,
#' with `--png`, a drawing, and prints a summary; `kavri_main("--help")` lists
#' the options.
#'
#' Results go to stdout; status lines, warnings (`kavri: warning: ...`) and the
#' error that ends a run (`kavri: error: ...`) go to stderr, one line each.
#'
#' @param args The command-line arguments, as character strings.
#' @returns The exit status, invisibly: 0 on success, 1 when the input cannot
#'   be read, the network cannot be learned or an output cannot be written,
#'   2 for invalid options, 130 when interrupted (Ctrl-C; stderr then says
#'   `kavri: interrupted`).
#' @examples
#' kavri_main("--help")
#' \donttest{
#' edges <- tempfile(fileext = ".csv")
#' kavri_main(c("--quiet", "--rule", "and", "--output", edges))
#' head(read.csv(edges))
#' }
#' @export
kavri_main <- function(args = commandArgs(trailingOnly = TRUE)) {
  given <- list()
  status <- tryCatch(
    withCallingHandlers({
      given <- read_options(args)
      run_cli(given)
      0L
    }, warning = function(w) {
      cli_line("warning: ", conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) {
      failure <- cli_failure(e, given)
      cli_line("error: ", failure$message)
      failure$status
    },
    interrupt = function(e) {
      cli_line("interrupted")
      interrupted_status
    })
  invisible(status)
}

# A line "kavri: ..." on stderr, its white space (line breaks of a long
# message among it) made single spaces.
cli_line <- function(...) {
  cat("kavri: ", gsub("[[:space:]]+", " ", paste0(...)), "\n", sep = "",
      file = stderr())
}

# An error of the command line itself, ending the run with `status`.
cli_stop <- function(..., status = 1L) {
  stop(structure(class = c("kavri_cli_error", "kavri_error", "error", "condition"),
                 list(message = paste0(...), call = NULL, status = status)))
}

# The exit status and the error line of the condition that ended a run:
# invalid options and settings 2, everything else (the input, the data, the
# memory, the workers, the outputs) 1. A settings error names its kavri()
# argument; the line names the option given for it.
cli_failure <- function(condition, given = list()) {
  message <- conditionMessage(condition)
  if (inherits(condition, "kavri_cli_error")) {
    return(list(status = condition$status, message = message))
  }
  if (inherits(condition, "usage_error")) {
    return(list(status = 2L, message = paste0(message, see_help)))
  }
  if (inherits(condition, "kavri_settings_error")) {
    option <- option_of_setting(condition$setting, given)
    if (!is.null(option)) message <- paste0("--", option, ": ", message)
    return(list(status = 2L, message = paste0(message, see_help)))
  }
  list(status = 1L, message = message)
}

see_help <- " (see kavri --help)"

interrupted_status <- 130L

# The option that set the kavri() argument `setting`: the one given among
# those that set it, or NULL when none does.
option_of_setting <- function(setting, given) {
  if (is.null(setting)) return(NULL)
  setters <- Filter(function(entry) identical(entry$setting, setting), options_table)
  names <- vapply(setters, `[[`, "", "name")
  if (length(names) == 0) return(NULL)
  c(intersect(names, names(given)), names)[1]
}

usage_error <- function(...) cli_stop(..., see_help, status = 2L)

# ---- The options ------------------------------------------------------------

# One entry per option (option() in a section()), read by parse_arguments()
# (R/arguments.R):
#   name, short, value (placeholder of its value; none for a flag), negatable
#     (a flag that "--no-<name>" turns off)
#   help       the text of --help, defaults included
#   read       function(text) turning a value into what it sets, calling
#              bad_value() when the text is no such value
#   setting    the kavri() argument it sets; a flag sets `set` (and !set with
#              --no-<name>). Its value is checked by check_cli_settings().
#   criterion  the criterion it belongs to, an error with the other one
#   input      TRUE when it applies to an --input file only
#   default    its value when not given, for options that are no setting
option <- function(name, help, short = NULL, value = NULL, read = as_text,
                   setting = NULL, set = TRUE, criterion = NULL,
                   input = FALSE, default = NULL, negatable = FALSE) {
  list(name = name, help = help, short = short, value = value, read = read,
       setting = setting, set = set, criterion = criterion, input = input,
       default = default, negatable = negatable)
}

# The entries of one section of --help.
section <- function(title, ...) {
  entries <- list(...)
  for (k in seq_along(entries)) {
    entries[[k]]$section <- title
    entries[[k]]$first <- k == 1
  }
  entries
}

# Readers of option values. bad_value(detail) rejects one; the message becomes
# "--name <detail>, not '<value>'".
bad_value <- function(detail) {
  stop(structure(class = c("bad_value", "error", "condition"),
                 list(message = detail, call = NULL)))
}

as_text <- function(text) text

as_number <- function(text) {
  number <- suppressWarnings(as.numeric(text))
  if (length(number) != 1 || is.na(number)) bad_value("must be a number")
  number
}

whole_number <- function(low, high) {
  function(text) {
    number <- suppressWarnings(as.numeric(text))
    if (is.na(number) || number != round(number) || number < low || number > high) {
      bad_value(sprintf("must be a whole number from %d to %d", low, high))
    }
    number
  }
}

# A field separator: one character that can stand between numbers, or "tab".
as_separator <- function(text) {
  if (text %in% c("tab", "\\t")) return("\t")
  if (nchar(text, type = "chars") != 1 || grepl("[[:alnum:]\"'.+\n\r-]", text)) {
    bad_value("must be one character (such as ; or |) or tab")
  }
  text
}

# Variable names separated by commas, or read from a file one per line
# (blank lines skipped).
as_names <- function(text) {
  names <- trimws(strsplit(text, ",", fixed = TRUE)[[1]])
  if (length(names) == 0 || !all(nzchar(names))) {
    bad_value("must be variable names separated by commas")
  }
  names
}

names_in_file <- function(path) {
  if (!file.exists(path) || dir.exists(path)) bad_value("must be a readable file")
  encoding <- text_encoding(path, sprintf("candidates file '%s'", path))
  connection <- file(path, encoding = encoding)
  on.exit(close(connection))
  lines <- tryCatch(readLines(connection, warn = FALSE), error = function(e) NULL,
                    warning = function(w) NULL)
  if (is.null(lines)) bad_value("must be a readable file")
  names <- trimws(lines)
  names <- names[nzchar(names)]
  if (length(names) == 0) bad_value("must name at least one variable")
  names
}

as_decimal <- function(text) {
  if (!text %in% c(".", ",")) bad_value("must be '.' or ','")
  text
}

# The options by section of --help, in its order.
options_table <- c(section(
  "Input",
  option("input", short = "i", value = "FILE", help = paste(
    "CSV file of the data in UTF-8, - for standard input: one column per",
    "variable, one row per observation, numbers only (no thousands",
    "separators, no comment lines) but for a header row naming the",
    "variables and a first column of row labels; or a Matrix Market file",
    "(*.mtx) of a sparse matrix, variables V1, V2, ...; or a directory of",
    "single-cell counts (matrix.mtx[.gz] with genes in rows, features.tsv[.gz]",
    "or genes.tsv[.gz], barcodes.tsv[.gz]), the genes as variables. Default:",
    "the bundled daily returns of 452 S&P 500 stocks (data set sp500).")),
  option("sep", value = "CHAR", read = as_separator, input = TRUE, help = paste(
    "Field separator: , ; tab or another single character. Default: found",
    "from the file among , ; and tab.")),
  option("dec", value = "CHAR", read = as_decimal, input = TRUE, help = paste(
    "Decimal mark, . or ,. Default: found from the file: , when a ; or tab",
    "separated file has numbers with decimal commas (as write.csv2 writes),",
    "else .")),
  option("header", negatable = TRUE, input = TRUE, help = paste(
    "Whether the first row names the variables (with --no-header they are",
    "V1, V2, ...). Default: it does when its fields are not numbers while",
    "those of the rows below are.")),
  option("row-names", negatable = TRUE, input = TRUE, help = paste(
    "Whether the first column holds row labels (dates, identifiers) rather",
    "than a variable. Default: it does when its header field is empty (as",
    "write.csv writes it), when the header row has one field fewer than the",
    "rows (write.table), or when it holds distinct labels that are not",
    "numbers."))
), section(
  "Output",
  option("output", short = "o", value = "FILE", default = "kavri-edges.csv",
         help = paste("Edge list CSV to write, or with a name ending in .graphml",
                      "the network as GraphML (needs the igraph package).",
                      "Default: kavri-edges.csv")),
  option("png", short = "p", value = "FILE",
         help = paste("Also draw the network into this PNG file; a network of more",
                      "than 2000 nodes is drawn in part (its largest connected",
                      "components, with a note of what was left out).")),
  option("groups", value = "FILE", help = paste(
    "CSV whose first two columns are a variable name and its group; nodes of",
    "the drawing are coloured by group. The bundled data are coloured by",
    "sector.")),
  option("size", value = "PIXELS", read = whole_number(100, 20000), default = 2400,
         help = "Width and height of the PNG. Default: 2400")
), section(
  "Network",
  option("criterion", short = "c", value = "NAME", setting = "criterion",
         help = "bic (default) or pvalue."),
  option("gamma", value = "G", read = as_number, setting = "gamma", criterion = "bic",
         help = paste("Weight of log(p) in the extended BIC penalty",
                      "log(n) + 2 * G * log(p). Default: chosen from p, 0.5 up to",
                      "50 variables and 1 from 200 on (0: classical BIC).")),
  option("penalty", value = "P", read = as_number, setting = "penalty",
         criterion = "bic", help = "BIC penalty per parameter, overriding --gamma."),
  option("tol", value = "T", read = as_number, setting = "tol", criterion = "bic",
         help = "A BIC step must lower the BIC by more than T. Default: 0"),
  option("alpha", value = "A", read = as_number, setting = "alpha",
         criterion = "pvalue",
         help = "Significance level of the partial F-tests, in (0, 1). Default: 0.05"),
  option("no-bonferroni", setting = "bonferroni", set = FALSE, criterion = "pvalue",
         help = "Test at level A instead of A / (p - 1)."),
  option("graph-level", setting = "bonferroni", set = "graph", criterion = "pvalue",
         help = "Share A among all p (p - 1) / 2 pairs instead of per variable."),
  option("rule", value = "RULE", setting = "rule",
         help = paste("or (default): an edge when either variable selects the",
                      "other; and: only when both do.")),
  option("candidates", value = "NAMES", read = as_names,
         setting = "candidates", help = paste(
    "Comma-separated names of the variables that may be selected (such as",
    "transcription factors); every variable still selects among them. The",
    "edges list regulator -> target. Default: every variable.")),
  option("candidates-file", value = "FILE", read = names_in_file,
         setting = "candidates",
         help = "The same, read from a file with one name per line."),
  option("backward", setting = "backward", help = paste(
    "After each variable's forward selection, drop selections while that",
    "lowers the criterion.")),
  option("transform", value = "NAME", setting = "transform", help = paste(
    "none (default), normal_scores, row_scaled_scores or kendall: rank-based",
    "transforms for skewed or heavy-tailed data; log_counts: each row (cell)",
    "of counts scaled to the median of the rows' totals, then log(1 + x),",
    "keeping sparse data sparse (see ?kavri_inputs).")),
  option("na", value = "HOW", setting = "na", help = paste(
    "fail (default): missing values are an error; pairwise: learn from",
    "pairwise-complete correlations.")),
  option("adjust-columns", value = "NAMES", read = as_names, help = paste(
    "Columns of the input, separated by commas, to adjust for: they leave",
    "the variables, and every variable is regressed on them before the",
    "network is learned (see ?kavri, adjust)."))
), section(
  "Running",
  option("threads", value = "N", read = as_number, setting = "threads",
         help = "Threads to use. Default: the machine's cores."),
  option("workers", value = "N", read = whole_number(1, 1024), help = paste(
    "Worker processes on this machine (a future multisession plan, with the",
    "future package): a network whose Gram matrix does not fit one",
    "process's --memory is learned on them, a share of the variables each;",
    "one that fits runs in this process, on its threads. Default: 1.")),
  option("memory", value = "SIZE", setting = "memory", help = paste(
    "Memory budget for the Gram matrix, a size with its unit such as 8GB,",
    "500MiB or 400000B (a number alone is refused, being more often a size",
    "whose unit was left out); beyond it the network is learned in blocks of",
    "Gram columns.",
    "Default: half the memory available beside the standardised copy of",
    "the data.")),
  option("quiet", short = "q", help = paste(
    "Print nothing but warnings and errors: no status lines, no summary.")),
  option("help", short = "h", help = "Show this help and exit.")
))
names(options_table) <- vapply(options_table, `[[`, "", "name")

usage_text <- function() {
  lines <- c(
    "Usage: kavri [options]", "",
    strwrap(paste("Learns the dependence network of the numeric columns of a CSV",
                  "file by greedy forward selection and writes its edge list as",
                  "CSV, with the columns from, to, weight (the edge's estimated",
                  "partial correlation), lower and upper (its 95% interval) and",
                  "p_value (of the test that it is 0); with --candidates, the",
                  "columns regulator, target and coefficient; an --output ending",
                  "in .graphml gets the network as GraphML. Status lines and",
                  "warnings go to stderr, the summary to stdout."), 78))
  for (entry in options_table) {
    if (entry$first) lines <- c(lines, "", paste0(entry$section, ":"))
    lines <- c(lines, option_help(entry))
  }
  c(lines, "", strwrap(paste(
    "Exit status: 0 on success, 1 when the input cannot be read or the network",
    "cannot be learned, 2 for invalid options, 130 when interrupted."), 78), "")
}

option_help <- function(entry) {
  label <- paste0("--", entry$name, if (!is.null(entry$value)) paste0(" ", entry$value))
  if (entry$negatable) label <- paste0(label, ", --no-", entry$name)
  label <- paste0(if (is.null(entry$short)) "      " else paste0("  -", entry$short, ", "), label)
  text <- strwrap(entry$help, 78 - 24)
  if (nchar(label) > 22) return(c(label, paste0(strrep(" ", 24), text)))
  c(paste0(formatC(label, width = -24), text[1]),
    if (length(text) > 1) paste0(strrep(" ", 24), text[-1]))
}

# ---- Reading and checking the options -----------------------------------------

# The options given, each value read by its entry (a named list: the option's
# value, TRUE or FALSE for a flag), checked before any work: values by the
# package's settings rules, options of the other criterion, input options
# without an input file, and options in conflict are errors with status 2.
read_options <- function(args) {
  given <- parse_arguments(args, options_table)
  for (name in names(given)) {
    entry <- options_table[[name]]
    if (is.null(entry$value)) next
    given[[name]] <- tryCatch(entry$read(given[[name]]), bad_value = function(e) {
      usage_error("--", name, " ", conditionMessage(e), ", not '", given[[name]], "'")
    })
  }
  if (isTRUE(given$help)) return(given)
  check_option_scope(given)
  check_cli_settings(cli_settings(given))
  given
}

# Options that do not apply to the run asked for, and options in conflict.
check_option_scope <- function(given) {
  criterion <- given$criterion %||% "bic"
  for (name in names(given)) {
    entry <- options_table[[name]]
    if (!is.null(entry$criterion) && entry$criterion != criterion) {
      usage_error(sprintf("--%s does not apply to --criterion %s", name, criterion))
    }
    if (entry$input && is.null(given$input)) {
      typed <- if (isFALSE(given[[name]])) paste0("no-", name) else name
      usage_error(sprintf("--%s applies to an --input file only", typed))
    }
  }
  settings <- unlist(lapply(options_table[names(given)], `[[`, "setting"))
  repeated <- duplicated(settings)
  if (any(repeated)) {
    both <- names(settings)[settings == settings[repeated][1]]
    usage_error(sprintf("--%s and --%s cannot both be given", both[1], both[2]))
  }
  if (!is.null(given$sep) && identical(given$sep, given$dec)) {
    usage_error(sprintf("--sep and --dec cannot both be '%s'", given$sep))
  }
}

# The kavri() arguments the options set, by name.
cli_settings <- function(given) {
  settings <- list()
  for (name in names(given)) {
    entry <- options_table[[name]]
    if (is.null(entry$setting)) next
    settings[[entry$setting]] <- if (!is.null(entry$value)) {
      given[[name]]
    } else if (isTRUE(given[[name]])) {
      entry$set
    } else {
      !entry$set
    }
  }
  settings
}

# Every setting given checked by kavri()'s own rules (the settings and
# resources constructors every front builds its call from), each error a
# kavri_settings_error naming its argument. Whether --memory is enough
# depends on the data, known only when the network is learned.
check_cli_settings <- function(settings) {
  statistical <- names(settings) %in% names(formals(kavri_settings))
  do.call(kavri_settings, settings[statistical])
  do.call(kavri_resources, settings[!statistical])
  invisible(settings)
}

# ---- The run ------------------------------------------------------------------

# The variables of `data` and the covariates among its columns named by
# --adjust-columns (NULL when not given).
covariate_columns <- function(data, columns) {
  if (is.null(columns)) return(list(data = data, adjust = NULL))
  unknown <- setdiff(columns, colnames(data))
  if (length(unknown) > 0) {
    usage_error("--adjust-columns names no column of the input: ",
                quoted_list(unknown))
  }
  adjust <- data[, columns, drop = FALSE]
  list(data = data[, setdiff(colnames(data), columns), drop = FALSE],
       adjust = if (is_sparse_data(adjust)) as.matrix(adjust) else adjust)
}

run_cli <- function(given) {
  if (isTRUE(given$help)) {
    cat(usage_text(), sep = "\n")
    return(invisible())
  }
  quiet <- isTRUE(given$quiet)
  say <- function(...) if (!quiet) cli_line(...)
  written <- Filter(Negate(is.null),
                    list(output = given$output %||% options_table$output$default,
                         png = given$png))
  check_paths(given, written)
  if (!is.null(given$workers) && given$workers > 1) {
    require_suggested("future", "--workers")
    previous <- future::plan(future::multisession, workers = given$workers)
    on.exit(future::plan(previous), add = TRUE)
  }

  if (is.null(given$input)) {
    data <- kavri::sp500$returns
    groups <- kavri::sp500$sector
    source_name <- "bundled S&P 500 returns (sp500)"
  } else {
    data <- read_input(given$input, given, say)
    groups <- NULL
    source_name <- if (given$input == "-") "standard input" else given$input
  }
  if (!is.null(given$groups)) groups <- read_groups(given$groups, colnames(data))

  parts <- covariate_columns(data, given[["adjust-columns"]])
  say(sprintf("learning the network of %d variables from %d observations ...",
              ncol(parts$data), nrow(data)))
  fit <- do.call(kavri, c(list(parts$data), cli_settings(given),
                          list(adjust = parts$adjust)))
  write_network(fit, written$output, groups)
  if (!is.null(written$png)) {
    say("drawing ", written$png, " ...")
    draw_png(fit, written$png, groups, given$size %||% options_table$size$default)
  }

  if (!quiet) {
    cat("input:", source_name, "\n")
    print(fit)
    cat("wrote", written$output, "\n")
    if (!is.null(written$png)) cat("wrote", written$png, "\n")
  }
  invisible()
}
