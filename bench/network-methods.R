# The methods of a fitted network at large p: time and memory of print(),
# summary(), edge_list(), coef(), as_igraph(), nobs(), as.matrix() (sparse,
# and the dense form's refusal), the command line's edge list and plot(),
# against the fit itself.
#
# Usage: Rscript bench/network-methods.R [--lib DIR] [--p LIST] [--n N]
#          [--threads T] [--reps K] [--out FILE] [--report]
#   --lib DIR      library with the installed kavri (default: lib)
#   --p LIST       comma-separated numbers of variables (default:
#                  20000,70000,200000; the last takes minutes and about
#                  2.5 GB)
#   --n N          observations (default: 100)
#   --threads T    threads of the fit (default: 2)
#   --reps K       timed calls of each method (default: 5); the figure is
#                  their median
#   --out FILE     the figures as CSV (default:
#                  inst/extdata/bench/network-methods.csv); their table
#                  replaces the section "Methods of large networks" of
#                  bench/results.md. Sizes not run this time keep the rows
#                  the file has for them.
#   --report       measure nothing: only write the section from the CSV
#
# Each p runs in a process of its own (this script with --child P): it makes
# the chain data of common.R (x[, k] = e[, k] + 0.5 x[, k - 1], not timed),
# times kavri(x) at its defaults with its peak memory, and then each method
# on that fit. A first, untimed call of every method on a fit of 20
# variables loads what the methods load (the Matrix and igraph namespaces),
# so that the figures are those of a session that has used them once. The
# fit's memory is the high-water mark of the process's resident memory
# during the call above what the process held before it (VmHWM after
# writing 5 to /proc/self/clear_refs); a method's is what R allocates in one
# more, untimed call (utils::Rprofmem(); the resident mark would miss the
# memory a method takes back from what the fit freed). update() is not
# timed: it is a new fit.
# Targets: each method but plot() at most 1 s at p = 200000; plot() at its
# defaults (at most 2000 nodes drawn) into a PNG of 2400 x 2400 pixels at
# 200 pixels per inch, the size of `make run`'s picture, at most 10 s and
# at most the fit's time at p = 20000.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", p = "20000,70000,200000", n = 100, threads = 2, reps = 5,
  out = file.path(measured_dir, "network-methods.csv"), child = "",
  report = FALSE
))
target_seconds <- 1
plot_method <- "plot() into a PNG"
plot_target <- list(seconds = 10, p = 20000)

# The methods, each a function of the fit; what they return is kept until
# the next call, as a user's session would keep it.
methods <- list(
  "print()" = function(fit) utils::capture.output(print(fit)),
  "summary() and its print()" = function(fit) utils::capture.output(print(summary(fit))),
  "edge_list()" = function(fit) edge_list(fit),
  "edge_list(directed = TRUE)" = function(fit) edge_list(fit, directed = TRUE),
  "coef()" = function(fit) stats::coef(fit),
  "as_igraph()" = function(fit) as_igraph(fit),
  "nobs()" = function(fit) stats::nobs(fit),
  "as.matrix(sparse = TRUE)" = function(fit) as.matrix(fit, sparse = TRUE),
  "as.matrix(), dense" = function(fit) {
    tryCatch({
      as.matrix(fit)
      "built"
    }, kavri_memory_error = function(e) "refused")
  },
  "command line: edge list CSV" = function(fit) {
    path <- tempfile(fileext = ".csv")
    on.exit(unlink(path))
    kavri:::write_edges(fit, path)
  },
  "plot() into a PNG" = function(fit) {
    path <- tempfile(fileext = ".png")
    grDevices::png(path, width = 2400, height = 2400, res = 200)
    on.exit({
      grDevices::dev.off()
      unlink(path)
    })
    graphics::plot(fit)
  }
)

peak_mib <- function(before) (memory_status()[["hwm"]] - before) / 2^20

# The memory R allocates while `run()` runs, in MiB, from utils::Rprofmem():
# every vector it allocates ("bytes :" entries) and every page of small
# vectors ("new page:" entries, 2000 bytes each, R's page size).
allocated_mib <- function(run) {
  file <- tempfile()
  on.exit(unlink(file))
  utils::Rprofmem(file, threshold = 0)
  run()
  utils::Rprofmem(NULL)
  log <- paste(readLines(file), collapse = " ")
  sizes <- regmatches(log, gregexpr("[0-9]+ :", log))[[1]]
  pages <- lengths(regmatches(log, gregexpr("new page:", log, fixed = TRUE)))
  (sum(as.numeric(sub(" :", "", sizes, fixed = TRUE))) + 2000 * pages) / 2^20
}

# One p in this process: one CSV line per measurement on stdout, after a
# line "--".
run_child <- function(p) {
  .libPaths(c(normalizePath(options$lib), .libPaths()))
  suppressPackageStartupMessages(library(kavri))
  x <- chain_data(options$n, p)
  colnames(x) <- paste0("v", seq_len(p))
  small <- kavri(x[, 1:20], progress = FALSE)
  for (method in methods) invisible(method(small))
  before <- memory_status()[["rss"]]
  reset_memory_peak()
  seconds <- system.time(
    fit <- kavri(x, threads = options$threads, progress = FALSE)
  )[["elapsed"]]
  rows <- list(data.frame(method = "kavri(x)", seconds = seconds,
                          peak_mib = peak_mib(before), allocated_mib = NA,
                          result = ""))
  for (name in names(methods)) {
    times <- numeric(options$reps)
    for (k in seq_along(times)) {
      times[[k]] <- system.time(result <- methods[[name]](fit))[["elapsed"]]
    }
    shown <- if (is.character(result) && length(result) == 1) result else ""
    rows[[length(rows) + 1]] <- data.frame(
      method = name, seconds = stats::median(times), peak_mib = NA,
      allocated_mib = allocated_mib(function() methods[[name]](fit)),
      result = shown)
  }
  table <- do.call(rbind, rows)
  table$p <- p
  table$n <- options$n
  table$edges <- nrow(fit$edges)
  table$threads <- options$threads
  table$load <- load_average()
  cat("--\n")
  utils::write.csv(table, stdout(), row.names = FALSE)
}

if (nzchar(options$child)) {
  run_child(as.integer(options$child))
  quit(save = "no")
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
ps <- if (options$report) integer() else
  as.integer(strsplit(options$p, ",", fixed = TRUE)[[1]])
measured <- list()
for (p in ps) {
  args <- c(script, "--child", p, "--lib", options$lib, "--n", options$n,
            "--threads", options$threads, "--reps", options$reps)
  lines <- system2("Rscript", args, stdout = TRUE)
  csv <- lines[seq(match("--", lines) + 1, length(lines))]
  measured[[length(measured) + 1]] <- utils::read.csv(text = csv,
                                                      stringsAsFactors = FALSE)
  print(utils::tail(measured, 1)[[1]][, c("method", "seconds", "peak_mib", "allocated_mib")],
        row.names = FALSE)
}
figures <- do.call(rbind, measured)
if (file.exists(options$out)) {
  earlier <- utils::read.csv(options$out, stringsAsFactors = FALSE)
  figures <- rbind(earlier[!earlier$p %in% ps, ], figures)
}
figures <- figures[order(figures$p), ]
utils::write.csv(figures, options$out, row.names = FALSE)

sizes <- sort(unique(figures$p))
# Per method, a cell per p: seconds and, in brackets, peak MiB.
cells <- function(method) {
  vapply(sizes, function(p) {
    row <- figures[figures$p == p & figures$method == method, ]
    if (nrow(row) == 0) return("")
    outcome <- if (row$result %in% c("built", "refused")) paste(",", row$result) else ""
    memory <- if (is.na(row$peak_mib)) row$allocated_mib else row$peak_mib
    sprintf("%.3f (%.1f)%s", row$seconds, memory, outcome)
  }, "")
}
first_of <- function(column, format) {
  vapply(sizes, function(p) sprintf(format, figures[[column]][figures$p == p][1]), "")
}
methods_shown <- unique(figures$method)
table_cells <- rbind(
  c("edges", first_of("edges", "%d")),
  c("load average", first_of("load", "%.1f")),
  cbind(methods_shown, do.call(rbind, lapply(methods_shown, cells)))
)
slowest <- figures[!figures$method %in% c("kavri(x)", plot_method) & figures$p == max(sizes), ]
plot_row <- figures[figures$method == plot_method & figures$p == plot_target$p, ]
fit_row <- figures[figures$method == "kavri(x)" & figures$p == plot_target$p, ]
target_p <- 200000
section <- c(
  "## Methods of large networks", "",
  paste("By bench/network-methods.R: chain data of n =", figures$n[1], "observations,",
        "`kavri(x)` at its defaults on", figures$threads[1], "threads, and each",
        "method on its fit, each p in a process of its own. Seconds, the median",
        "of", options$reps, "calls (the fit: one call), and in brackets MiB: for",
        "the fit the peak resident memory of the process above what it held",
        "before the call, for a method the memory R allocated during one call",
        "(utils::Rprofmem(); writing the CSV allocates next to none, write.csv()",
        "formats the values in C). A first call of every method on a small fit is not timed",
        "(it loads the Matrix and igraph namespaces, about 1 s for Matrix).",
        "\"as.matrix(), dense\" builds the dense p x p matrix (8 p^2 bytes, 3.2 GB",
        "at p = 20000) or is refused with a memory error: by default beyond half",
        sprintf("the memory available (%.0f GiB in all on this machine).",
                memory_total_gib())), "",
  markdown_table(c("", paste("p =", sizes)), table_cells),
  "",
  sprintf(paste("Target, each method but plot() at most %g s at p = %d: %s (slowest at",
                "p = %d: %s, %.3f s)."),
          target_seconds, target_p,
          if (max(sizes) < target_p) "not measured" else
            if (all(slowest$seconds <= target_seconds)) "met" else "missed",
          max(sizes), slowest$method[which.max(slowest$seconds)],
          max(slowest$seconds)),
  "",
  if (nrow(plot_row) == 1 && nrow(fit_row) == 1) {
    sprintf(paste("plot() at its defaults draws at most 2000 nodes (the largest connected",
                  "components, with a note of what it leaves out), into a PNG of 2400 x 2400",
                  "pixels at 200 pixels per inch; its MiB are what R allocates in all over the",
                  "rounds that move overlapping nodes apart, a few MiB at a time, not what it",
                  "holds. Target, at most %g s and at most the fit's time at p = %d: %s",
                  "(%.1f s, the fit %.1f s)."),
            plot_target$seconds, plot_target$p,
            if (plot_row$seconds <= min(plot_target$seconds, fit_row$seconds)) "met" else "missed",
            plot_row$seconds, fit_row$seconds)
  },
  ""
)
replace_section(results_md, section)
cat("wrote", options$out, "and its section of", results_md, "\n")
