# Shared by the benchmark scripts: the data sets, the files they live in,
# memory readings, the scoring of an estimated graph against the truth and
# the reading of the options. Sourced with chdir = TRUE, so that it finds the
# files it shares with the package and its tests: the option parser of
# R/arguments.R and standardise(), prepare() and call_routine() of
# tests/testthat/helper-shared.R.
source(file.path("..", "R", "arguments.R"))
source(file.path("..", "tests", "testthat", "helper-shared.R"))

# The benchmarks' folder (this file is sourced from it) and its other shared
# files for the scripts that need them: report.R (the measured CSVs and the
# sections of results.md), graphs.R (graph generators), methods.R (peers).
bench_dir <- normalizePath(getwd())
bench_source <- function(...) {
  for (file in c(...)) source(file.path(bench_dir, file))
}

# ---- Data sets ------------------------------------------------------------

# Gaussian data from huge::huge.generator for each graph type at each size, and
# the stock returns. The seed makes each synthetic set reproducible for a given
# BLAS (the sampler goes through an eigendecomposition, whose signs and last
# bits depend on the BLAS).
synthetic_sets <- function(sizes) {
  graphs <- c("random", "hub", "band")
  sets <- list()
  for (size in sizes) {
    for (graph in graphs) {
      sets[[length(sets) + 1]] <- list(
        name = sprintf("%s_n%d_p%d", graph, size[["n"]], size[["p"]]),
        kind = "synthetic", graph = graph,
        n = size[["n"]], p = size[["p"]],
        seed = 1000L + match(graph, graphs)
      )
    }
  }
  sets
}

stock_set <- function() {
  list(name = "stock_returns", kind = "stock", graph = "none",
       n = 1257L, p = 452L, seed = NA_integer_)
}

# The sizes of the data: n = p = 1000, n = 1000 with p = 2000, and
# n = 500 with p = 5000.
all_sizes <- list(c(n = 1000L, p = 1000L), c(n = 1000L, p = 2000L),
                  c(n = 500L, p = 5000L))

# Large-p data, made in the measurement process itself rather than cached (a
# 200 x 30000 matrix is 46 MiB, and making it takes a second): a Gaussian
# chain, x[, k] = e[, k] + 0.5 x[, k - 1] with independent standard normal e,
# from a fixed seed. No true graph is scored. The recursion runs through
# stats::filter on whole rows rather than in a loop over columns, whose many
# small temporaries would leave freed memory in the process that the measured
# call could reuse unseen; the few large temporaries here go back to the
# system when they are freed.
chain_sets <- function(ps, n = 200L) {
  lapply(ps, function(p) {
    list(name = sprintf("chain_n%d_p%d", n, p), kind = "chain", graph = "chain",
         n = as.integer(n), p = as.integer(p), seed = 2024L)
  })
}

chain_data <- function(n, p, seed = 2024L) {
  set.seed(seed)
  e <- stats::rnorm(n * p)
  dim(e) <- c(p, n)  # one observation per column
  x <- t(unclass(stats::filter(e, 0.5, method = "recursive")))
  attributes(x) <- list(dim = c(n, p))
  x
}

data_file <- function(cache, set) {
  if (set$kind == "chain") return(set$name)
  file.path(cache, "data", paste0(set$name, ".rds"))
}

# The data of a measurement: a cached data set's file, or the name of a chain
# set, which is made here.
load_data <- function(file) {
  chain <- regmatches(file, regexec("^chain_n([0-9]+)_p([0-9]+)$", file))[[1]]
  if (length(chain) == 3) {
    return(list(x = chain_data(as.integer(chain[2]), as.integer(chain[3])),
                truth = NULL, source = "chain"))
  }
  readRDS(file)
}

# ---- Truth and scoring ------------------------------------------------------

# Undirected edges as keys (i - 1) * p + j with i < j, exact in doubles for any
# p a dense matrix can have.
edge_keys <- function(i, j, p) {
  low <- pmin(i, j)
  high <- pmax(i, j)
  off_diagonal <- low != high
  unique((low[off_diagonal] - 1) * p + high[off_diagonal])
}

# The edges of an estimated graph of p variables, read from a data frame of
# edges by column index (`from`, `to`) or from a p x p base matrix or Matrix
# object whose non-zero off-diagonal cells are edges. A cell set in either
# triangle makes the edge, so a nearly symmetric estimate (glasso's) counts
# once.
estimated_edge_keys <- function(adjacency, p) {
  if (is.data.frame(adjacency)) return(edge_keys(adjacency$from, adjacency$to, p))
  if (inherits(adjacency, "Matrix")) {
    cells <- Matrix::summary(methods::as(adjacency, "TsparseMatrix"))
    if (!is.null(cells$x)) cells <- cells[cells$x != 0, , drop = FALSE]
    return(edge_keys(cells$i, cells$j, p))
  }
  cells <- which(adjacency != 0, arr.ind = TRUE)
  edge_keys(cells[, 1], cells[, 2], p)
}

# Edges, precision, recall and F1 of `estimate` (edge keys) against `truth`
# (edge keys, or NULL when the true graph is unknown).
score_edges <- function(estimate, truth) {
  edges <- length(estimate)
  if (is.null(truth)) {
    return(c(edges = edges, precision = NA, recall = NA, f1 = NA))
  }
  hits <- sum(estimate %in% truth)
  precision <- if (edges > 0) hits / edges else NA
  recall <- hits / length(truth)
  f1 <- if (hits > 0) 2 * precision * recall / (precision + recall) else 0
  c(edges = edges, precision = precision, recall = recall, f1 = f1)
}

# ---- Memory -----------------------------------------------------------------

# Resident set size and its high-water mark of this process, in bytes, from
# /proc/self/status (Linux).
memory_status <- function() {
  status <- readLines("/proc/self/status")
  kib <- function(field) {
    line <- status[startsWith(status, paste0(field, ":"))]
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  c(rss = kib("VmRSS"), hwm = kib("VmHWM"))
}

# Sets the high-water mark back to the current resident set size, so that the
# next reading shows the peak of what runs in between.
reset_memory_peak <- function() {
  writeLines("5", "/proc/self/clear_refs")
}

# The machine's load average over the last minute (the benchmark's own
# process included).
load_average <- function() {
  as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]])
}

# ---- Command line -------------------------------------------------------------

# Options "--name value" (or "--name=value") into a named list, over the
# given defaults: a logical default makes a flag, a numeric one a number.
parse_options <- function(args, defaults) {
  options_table <- lapply(names(defaults), function(name) {
    list(name = name, value = if (!is.logical(defaults[[name]])) "VALUE")
  })
  given <- tryCatch(parse_arguments(args, options_table), usage_error = function(e) {
    stop(conditionMessage(e), "; known: ",
         paste0("--", names(defaults), collapse = " "), call. = FALSE)
  })
  for (name in names(given)) {
    if (is.numeric(defaults[[name]])) {
      number <- suppressWarnings(as.numeric(given[[name]]))
      if (is.na(number)) {
        stop("option --", name, " needs a number, not ", given[[name]],
             call. = FALSE)
      }
      given[[name]] <- number
    }
  }
  utils::modifyList(defaults, given)
}
