# The command line's options: read into values and kavri() settings, checked
# by the package's settings rules, and their errors mapped to lines and exit
# statuses by class.

test_that("options are read into the kavri() settings and the values they set", {
  cases <- list(
    list(args = c("-c", "pvalue", "--alpha=0.01", "--no-bonferroni"),
         settings = list(criterion = "pvalue", alpha = 0.01, bonferroni = FALSE)),
    list(args = c("--criterion", "pvalue", "--graph-level", "--rule", "and"),
         settings = list(criterion = "pvalue", bonferroni = "graph", rule = "and")),
    list(args = c("--gamma", "0.5", "--tol", "2", "--backward", "--threads", "2"),
         settings = list(gamma = 0.5, tol = 2, backward = TRUE, threads = 2)),
    list(args = c("--penalty", "1e1", "--memory", "8GB", "--transform", "kendall",
                  "--na", "pairwise"),
         settings = list(penalty = 10, memory = "8GB", transform = "kendall", na = "pairwise")),
    list(args = c("-i", "x.csv", "--sep", "tab", "--dec", ",", "--no-header", "--row-names",
                  "-o", "e.csv", "-p", "n.png", "--size", "300", "-q"),
         settings = list(),
         values = list(input = "x.csv", sep = "\t", dec = ",", header = FALSE,
                       `row-names` = TRUE, output = "e.csv", png = "n.png", size = 300,
                       quiet = TRUE))
  )
  for (case in cases) {
    given <- read_options(case$args)
    info <- paste(case$args, collapse = " ")
    expect_identical(cli_settings(given), case$settings, info = info)
    for (name in names(case$values)) {
      expect_identical(given[[name]], case$values[[name]], info = paste(info, name))
    }
  }
  # --help is answered whatever else is given.
  expect_true(read_options(c("--alpha", "2", "--help"))$help)
})

# The exit status and the error line of read_options(args).
option_failure <- function(args) {
  given <- tryCatch(parse_arguments(args, options_table), error = function(e) list())
  tryCatch({
    read_options(args)
    NULL
  }, error = function(e) cli_failure(e, given))
}

test_that("invalid options end with status 2 and a line naming the option", {
  cases <- list(
    list(args = "--bogus", message = "unknown option '--bogus'"),
    list(args = "stray", message = "unknown argument 'stray'"),
    list(args = "--input", message = "--input needs a value"),
    list(args = "--quiet=yes", message = "--quiet takes no value"),
    list(args = c("--alpha", "often", "-c", "pvalue"),
         message = "--alpha must be a number, not 'often'"),
    list(args = c("--size", "50"), message = "--size must be a whole number from 100 to 20000, not '50'"),
    list(args = c("-i", "x", "--sep", "ab"),
         message = "--sep must be one character (such as ; or |) or tab, not 'ab'"),
    list(args = c("-i", "x", "--dec", "x"), message = "--dec must be '.' or ',', not 'x'"),
    # Values that parse but break kavri()'s rules: its message, after the option.
    list(args = c("--criterion", "aic"),
         message = "--criterion: criterion must be one of 'bic', 'pvalue', not 'aic'"),
    list(args = c("-c", "pvalue", "--alpha", "1.5"),
         message = "--alpha: alpha must be a significance level in (0, 1), not 1.5"),
    list(args = c("--gamma", "-1"), message = "--gamma: gamma must not be negative, not -1"),
    list(args = c("--penalty", "-2"), message = "--penalty: penalty must not be negative"),
    list(args = c("--tol", "Inf"), message = "--tol: tol must be a single finite number"),
    list(args = c("--rule", "xor"), message = "--rule: rule must be one of 'or', 'and', not 'xor'"),
    list(args = c("--transform", "ranks"), message = "--transform: transform must be one of 'none'"),
    list(args = c("--na", "drop"), message = "--na: na must be one of 'fail', 'pairwise', not 'drop'"),
    list(args = c("--threads", "0"), message = "--threads: threads must be a whole number from 1 to 1024"),
    list(args = c("--threads", "1.5"), message = "--threads: threads must be a whole number"),
    list(args = c("--memory", "lots"),
         message = "--memory: memory must be a number of bytes or a size such as \"8 GB\""),
    # Options that do not apply, and options in conflict.
    list(args = c("--alpha", "0.01"), message = "--alpha does not apply to --criterion bic"),
    list(args = "--graph-level", message = "--graph-level does not apply to --criterion bic"),
    list(args = c("-c", "pvalue", "--gamma", "2"),
         message = "--gamma does not apply to --criterion pvalue"),
    list(args = c("-c", "pvalue", "--no-bonferroni", "--graph-level"),
         message = "--no-bonferroni and --graph-level cannot both be given"),
    list(args = c("--sep", ";"), message = "--sep applies to an --input file only"),
    list(args = "--no-header", message = "--no-header applies to an --input file only"),
    list(args = c("-i", "x", "--sep", ",", "--dec", ","),
         message = "--sep and --dec cannot both be ','")
  )
  for (case in cases) {
    info <- paste(case$args, collapse = " ")
    failure <- option_failure(case$args)
    expect_identical(failure$status, 2L, info = info)
    expect_true(startsWith(failure$message, case$message),
                info = paste(info, "gave", failure$message))
    expect_true(endsWith(failure$message, " (see kavri --help)"), info = info)
  }
})

test_that("the settings check refuses what kavri() refuses, naming the same argument", {
  x <- matrix(c(1, 2, 4, 7, 1, 3, 2, 5), 4)
  cases <- list(
    list(gamma = -1), list(gamma = NaN), list(penalty = -1),
    list(tol = Inf), list(criterion = "pvalue", alpha = 0), list(criterion = "pvalue", alpha = 1),
    list(criterion = "pvalue", bonferroni = "node"),
    list(backward = NA), list(transform = "ranks"), list(na = "omit"),
    list(threads = 0), list(threads = 2.5), list(memory = "-1 GB"), list(memory = "lots"),
    list(criterion = "aic"), list(criterion = "b"), list(rule = "both")
  )
  for (settings in cases) {
    info <- paste(names(settings), settings, collapse = ", ")
    ours <- tryCatch(check_cli_settings(settings), kavri_settings_error = identity)
    theirs <- tryCatch(do.call(kavri, c(list(x), settings)), kavri_settings_error = identity)
    expect_s3_class(theirs, "kavri_settings_error")
    expect_s3_class(ours, "kavri_settings_error")
    expect_identical(ours$setting, theirs$setting, info = info)
    expect_identical(conditionMessage(ours), conditionMessage(theirs), info = info)
  }
  # Settings of the criterion not in use are refused by the option table
  # (check_option_scope()) before these checks see them.
  valid <- list(criterion = "pvalue", alpha = 0.2, bonferroni = "graph", rule = "and",
                backward = TRUE, transform = "normal_scores", na = "pairwise",
                threads = 1, memory = "1 GB")
  expect_identical(expect_silent(check_cli_settings(valid)), valid)
})

test_that("errors map to exit statuses and lines by their class", {
  condition <- function(class, message, ...) {
    structure(class = c(class, "error", "condition"),
              list(message = message, call = NULL, ...))
  }
  package <- function(class, message, setting = NULL) {
    condition(c(class, "kavri_error"), message, setting = setting)
  }
  given <- list(criterion = "pvalue", `graph-level` = TRUE)
  cases <- list(
    list(condition = package("kavri_settings_error", "bonferroni must be TRUE, FALSE or \"graph\"",
                             "bonferroni"),
         status = 2L, line = "--graph-level: bonferroni must be TRUE, FALSE or \"graph\" (see kavri --help)"),
    # A setting no option sets (kavri.gram, say) keeps its own name.
    list(condition = package("kavri_settings_error", "gram must be \"auto\"", "gram"),
         status = 2L, line = "gram must be \"auto\" (see kavri --help)"),
    list(condition = condition("usage_error", "unknown option '--x'"),
         status = 2L, line = "unknown option '--x' (see kavri --help)"),
    list(condition = package("kavri_data_error", "x has a constant column 'b'"),
         status = 1L, line = "x has a constant column 'b'"),
    list(condition = package("kavri_memory_error", "not enough memory"),
         status = 1L, line = "not enough memory"),
    list(condition = package("kavri_worker_error", "a worker failed"),
         status = 1L, line = "a worker failed"),
    list(condition = condition("kavri_cli_error", "--x is bad", status = 2L),
         status = 2L, line = "--x is bad"),
    list(condition = simpleError("cannot allocate vector of size 8 Gb"),
         status = 1L, line = "cannot allocate vector of size 8 Gb")
  )
  for (case in cases) {
    failure <- cli_failure(case$condition, given)
    expect_identical(failure, list(status = case$status, message = case$line), info = case$line)
  }
  # Of the two options setting bonferroni, the one given is named.
  expect_match(cli_failure(cases[[1]]$condition, list(`no-bonferroni` = TRUE))$message,
               "^--no-bonferroni: ")
})
