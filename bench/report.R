# The markdown report of a benchmark run: where and how it ran, the targets of
# the package with the measured figures, and one table per data set.

# Where the figures go, relative to the package's source directory from which
# the scripts run: the measured CSVs in the package's inst/extdata/bench/, so
# that the vignette "Choosing settings and resources" draws its tables and
# plots from the installed package, and the markdown report made from them in
# bench/results.md.
measured_dir <- file.path("inst", "extdata", "bench")
results_md <- file.path("bench", "results.md")

format_number <- function(value, digits) {
  ifelse(is.na(value), "", formatC(value, format = "f", digits = digits))
}

markdown_table <- function(header, cells) {
  c(paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
    apply(cells, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
}

machine_lines <- function(options, minutes, load) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  commit <- tryCatch(
    system2("git", c("-C", shQuote(bench_dir), "rev-parse", "--short", "HEAD"),
            stdout = TRUE, stderr = FALSE),
    warning = function(w) "unknown", error = function(e) "unknown")
  version_of <- function(package) {
    tryCatch(as.character(utils::packageVersion(package, lib.loc = .libPaths())),
             error = function(e) "not installed")
  }
  .libPaths(c(options$lib, .libPaths()))
  c(sprintf("Run of %s at commit %s, %.0f minutes in all; load average %s at the start.",
            format(Sys.time(), "%Y-%m-%d %H:%M"), commit[1], minutes, load),
    sprintf("Machine: %d cores (%s), %.0f GiB; %s; kavri %s, huge %s, glasso %s.",
            length(cpu), sub("^model name\\s*:\\s*", "", cpu[1]),
            memory_total_gib(), R.version.string, version_of("kavri"),
            version_of("huge"), version_of("glasso")),
    sprintf(paste("Each time is the median of up to %d runs (fewer once a",
                  "measurement's runs passed %g s), each in a process of its",
                  "own, timed from the raw n x p matrix to the symmetric",
                  "adjacency; a measurement process is stopped after %g s."),
            options$reps, options$budget, options$`time-limit`))
}

memory_total_gib <- function() {
  line <- grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 2^20
}

# ---- Targets ----------------------------------------------------------------

target_row <- function(target, rows, measured, limit, met) {
  if (nrow(rows) == 0) return(NULL)
  data.frame(target = target, data = rows$data, measured = measured,
             limit = limit,
             met = ifelse(is.na(met), "not measured", ifelse(met, "PASS", "**MISS**")),
             stringsAsFactors = FALSE)
}

# Edges and F1 of kavri(x) at its defaults in the run before the engine
# (bench/results.md at commit ee0c46f, measured at commit 6094a1e, reference
# BLAS): the engine must give the same selections on the same data.
previous_scores <- data.frame(
  data = c("random_n1000_p1000", "hub_n1000_p1000", "band_n1000_p1000",
           "random_n1000_p2000", "hub_n1000_p2000", "band_n1000_p2000",
           "random_n500_p5000", "hub_n500_p5000", "band_n500_p5000",
           "stock_returns"),
  edges = c(1472, 953, 1004, 3026, 1907, 2007, 5733, 4791, 5040, 1533),
  f1 = c(0.9980, 0.9984, 0.9975, 0.9982, 0.9982, 0.9980, 0.8677, 0.9957,
         0.9959, NA),
  stringsAsFactors = FALSE
)

# What a call holds: the data, its standardised copy and one p x p double
# matrix; the target allows 10% above that.
memory_bound_mb <- function(rows) {
  1.1 * (2 * rows$n * rows$p + rows$p^2) * 8 / 2^20
}

targets_table <- function(results) {
  kavri_rows <- function(method, setting) {
    results[results$method == method & results$setting == setting, ]
  }
  main <- kavri_rows("kavri_bic", "reference")
  main_sized <- main[main$graph %in% c("random", "hub", "band") &
                       ((main$n == 1000 & main$p == 1000) |
                          (main$n == 500 & main$p == 5000)), ]
  fast <- kavri_rows("kavri_bic", "OpenBLAS")
  # The F1 target: the same selections as before the engine, checked on the
  # same data against the native routine on inputs prepared in R as kavri()
  # prepared them then; the figures of the last run before the engine are
  # shown beside (its data sets may differ in the last bits when they were
  # generated again, see bench/README.md).
  before <- results[results$method == "native_gram" & results$setting == "reference",
                    c("data", "edges", "f1")]
  scored <- merge(merge(main, before, by = "data", suffixes = c("", "_same_data")),
                  previous_scores, by = "data", all.x = TRUE,
                  suffixes = c("", "_previous_run"))
  scored <- scored[order(match(scored$data, main$data)), ]
  f1_text <- function(f1, edges) {
    ifelse(is.na(f1), sprintf("%d edges", edges), sprintf("F1 %.4f, %d edges", f1, edges))
  }
  scored_measured <- f1_text(scored$f1, scored$edges)
  scored_limit <- paste0(
    "as before the engine: ", f1_text(scored$f1_same_data, scored$edges_same_data),
    ifelse(is.na(scored$edges_previous_run), "",
           paste0(" (previous run: ",
                  f1_text(scored$f1_previous_run, scored$edges_previous_run), ")")))
  scored_met <- scored$edges == scored$edges_same_data &
    (is.na(scored$f1) | abs(scored$f1 - scored$f1_same_data) < 5e-5)
  calls <- results[results$method %in% c("kavri_bic", "kavri_one_thread",
                                         "kavri_pvalue") &
                     results$setting == "reference", ]
  bound <- memory_bound_mb(calls)
  held <- calls$data_mb + calls$peak_mb
  large <- main[main$graph == "chain", ]
  traced <- calls[calls$graph != "chain", ]
  rbind(
    target_row("kavri(x) time, x floor crossprod(z), reference BLAS",
               main_sized, format_number(main_sized$ratio, 3), "0.25",
               main_sized$ratio <= 0.25),
    target_row("kavri(x) time, x floor crossprod(z), both with OpenBLAS",
               fast, format_number(fast$ratio, 2), "1.50", fast$ratio <= 1.5),
    target_row("kavri(x) F1 and edges at the defaults, unchanged",
               scored, scored_measured, scored_limit, scored_met),
    target_row(paste(calls$label,
                     "peak MiB, data + call (returned object in brackets)"),
               calls,
               sprintf("%s (%s)", format_number(held, 1),
                       format_number(calls$output_mb, 1)),
               format_number(bound, 1), held <= bound),
    target_row("kavri(x) peak of the whole process, MiB, under 8 GiB", large,
               format_number(large$process_peak_mb, 0), "8192",
               large$process_peak_mb < 8192),
    target_row(paste(traced$label, "copies of x"), traced,
               as.character(traced$input_copies), "0", traced$input_copies == 0)
  )
}

# Which Gram product kavri(x) used at gram = "auto", and the build of the
# native kernel, in each BLAS setting of the run.
gram_table <- function(results) {
  rows <- results[results$method == "kavri_bic" & !is.na(results$gram), ]
  if (nrow(rows) == 0) return(NULL)
  keys <- unique(rows[c("setting", "blas", "gram", "kernel")])
  cells <- cbind(keys$setting, paste0("`", keys$blas, "`"),
                 paste0("\"", keys$gram, "\""), keys$kernel)
  markdown_table(c("setting", "BLAS library R reports", "gram = \"auto\" chose",
                   "native kernel build"), cells)
}

# The large-p runs: one call each.
large_table <- function(results) {
  rows <- results[results$graph == "chain", ]
  if (nrow(rows) == 0) return(NULL)
  cells <- cbind(rows$n, rows$p, format_number(rows$time, 1),
                 format_number(rows$data_mb + rows$peak_mb, 0),
                 format_number(rows$held_mb, 0),
                 format_number(memory_bound_mb(rows), 0),
                 format_number(rows$process_peak_mb, 0),
                 format_number(rows$output_mb, 1), rows$edges,
                 ifelse(is.na(rows$gram), "", rows$gram), rows$note)
  markdown_table(c("n", "p", "wall time (s)", "peak MiB, data + call",
                   "peak MiB since before the data", "bound MiB", "whole process MiB", "returned object MiB",
                   "edges", "Gram product", "note"), cells)
}

# ---- Per data set ---------------------------------------------------------------

set_heading <- function(rows) {
  first <- rows[1, ]
  truth <- if (is.na(first$true_edges)) "true graph unknown" else
    sprintf("%d true edges", first$true_edges)
  what <- if (first$graph == "none") "Stock returns" else
    sprintf("%s graph", first$graph)
  sprintf("### %s, n = %d, p = %d (%s)", what, first$n, first$p, truth)
}

set_table <- function(rows) {
  cells <- cbind(
    paste0(rows$label, ifelse(rows$setting == "reference", "",
                              paste0(" [", rows$setting, "]"))),
    format_number(rows$time, 3), format_number(rows$cpu, 3), rows$runs,
    format_number(rows$ratio, 3),
    format_number(rows$data_mb + rows$peak_mb, 1),
    format_number(rows$peak_mb, 1),
    ifelse(is.na(rows$edges), "", rows$edges),
    format_number(rows$precision, 4), format_number(rows$recall, 4),
    format_number(rows$f1, 4), rows$note
  )
  markdown_table(c("method", "time (s)", "CPU (s)", "runs", "x floor",
                   "peak MiB, data + call", "peak MiB, call", "edges",
                   "precision", "recall", "F1", "note"),
                 cells)
}

# The section of bench/blocks.R's figures (its CSV of case, figure, value),
# or nothing when that file does not exist.
blocks_section <- function(csv) {
  figures_section(csv, "## Block mode and workers",
                  paste("From `Rscript bench/blocks.R` (bench/README.md): chain",
                        "data with its columns in a random order, each case in a",
                        "process of its own. The workers share their Gram columns",
                        "through a column store in tempdir() (two_workers_apart:",
                        "without it; two_workers_memory: in /dev/shm). seconds are",
                        "the clock's, on a machine shared with other work;",
                        "cpu_seconds (user and system) are what the case cost, and",
                        "the busiest worker's is the time on cores of their own.",
                        "The rows model_W_workers give the expected speed-up of W",
                        "workers of one thread each on a cluster over one process,",
                        "from one worker's processor seconds (store_passes;",
                        "cluster_model: c to compute, w to write and r to read a",
                        "column, s for a node's selection): with the store a worker",
                        "takes (p/W)(c + s) + max((p/W) w, 8p^2/B) +",
                        "max((N/W) r, 8pN/B), where N is the columns all nodes read",
                        "(the caches serve none of them once shares are small) and",
                        "B the shared file system's bandwidth in all (1 GB/s or",
                        "10 GB/s); without it, (p/W) s + (N/W) c; sending the data",
                        "is left out. A read pays where it is cheaper than",
                        "computing, 8p bytes against about 2np flops: at n = 200",
                        "the store pays only on a file system in memory or a fast",
                        "parallel one, and more so for larger n."))
}

# The section of bench/stability.R's figures, or nothing when its CSV does
# not exist.
stability_section <- function(csv) {
  figures_section(csv, "## Stability selection",
                  paste("From `Rscript bench/stability.R` (bench/README.md):",
                        "kavri_stability() on a random Gaussian graph, timed",
                        "against single fits of kavri(x) in the same process,",
                        "and its stable edges scored against the true graph."))
}

stability_base_section <- function(csv) {
  figures_section(csv, "## Stability selection's bounded base",
                  paste("From `Rscript bench/stability-base.R`: the loose",
                        "base, each node bounded to `base_selections`",
                        "selections, timed against base = \"kavri\" on few",
                        "rows, and its stable edges scored against kavri(x)",
                        "at its defaults where n >= p / 2 (graphs of",
                        "bench/graphs.R)."))
}

# A section of a heading, a paragraph and the table of a CSV of case,
# figure and value, numbers to 4 significant digits.
figures_section <- function(csv, heading, intro) {
  if (!file.exists(csv)) return(character())
  figures <- utils::read.csv(csv, stringsAsFactors = FALSE,
                             colClasses = "character")
  number <- suppressWarnings(as.numeric(figures$value))
  figures$value[!is.na(number)] <- vapply(
    number[!is.na(number)],
    function(v) format(signif(v, 4), scientific = FALSE), "")
  c(heading, "", intro, "",
    markdown_table(c("case", "figure", "value"), as.matrix(figures)), "")
}

# Puts the block-mode section into the markdown report `path` in place of
# the one there, or before "## Results".
replace_blocks_section <- function(path, csv) {
  replace_section(path, blocks_section(csv))
}

# ---- Non-Gaussian data and missing values --------------------------------------

transform_heading <- "## Non-Gaussian data and missing values"

# The section of bench/transform.R's figures (one row per fit), or nothing
# when that file does not exist: the targets at n = p = 500, the mean F1 of
# every data set and transform, and the time of the correlation route at
# p = 2000.
transform_section <- function(csv) {
  if (!file.exists(csv)) return(character())
  fits <- utils::read.csv(csv, stringsAsFactors = FALSE)
  seeds <- length(unique(fits$seed))
  c(transform_heading, "",
    paste0("From `Rscript bench/transform.R` (its header describes the ",
           "data): Gaussian rows from huge::huge.generator's graphs, and ",
           "from the same rows exp() column by column (skewed), a ",
           "multivariate t with 3 degrees of freedom (t3, one chi-squared ",
           "scale per row) and 5% of the cells missing completely at random ",
           "(mcar5, fitted with na = \"pairwise\"). kavri() at its defaults ",
           "otherwise; F1 against the graph, the mean of ", seeds,
           " data set(s) per graph."), "",
    "### Targets, n = p = 500", "",
    transform_targets(fits), "",
    "### F1 by data and transform", "",
    transform_f1_tables(fits),
    transform_timing(fits),
    if (!is.null(fits$load)) {
      c(sprintf(paste("Times are wall times of kavri() on all cores; the",
                      "machine's load average was %.1f to %.1f during the",
                      "run (%d cores)."),
                min(fits$load), max(fits$load), parallel::detectCores()), "")
    })
}

# Mean of `column` over the seeds of each graph for the rows matching.
mean_by_graph <- function(fits, graphs, column = "f1", ...) {
  summary_by_graph(fits, graphs, column, mean, ...)
}

summary_by_graph <- function(fits, graphs, column, summary, ...) {
  wanted <- list(...)
  keep <- Reduce(`&`, Map(function(name, value) fits[[name]] == value,
                          names(wanted), wanted), rep(TRUE, nrow(fits)))
  vapply(graphs, function(g) summary(fits[[column]][keep & fits$graph == g]),
         numeric(1))
}

# Per graph the largest gap of a single data set: the F1 of the Gaussian
# data less that of the same seed's derived data.
worst_gap <- function(fits, graphs, data, transform) {
  base <- fits[fits$data == "gaussian" & fits$transform == "none", ]
  other <- fits[fits$data == data & fits$transform == transform, ]
  both <- merge(base, other, by = c("graph", "seed"))
  vapply(graphs, function(g) {
    at <- both[both$graph == g, ]
    max(at$f1.x - at$f1.y)
  }, numeric(1))
}

transform_targets <- function(fits) {
  fits <- fits[fits$n == 500 & fits$p == 500, ]
  graphs <- unique(fits$graph)
  gaussian <- mean_by_graph(fits, graphs, data = "gaussian", transform = "none")
  target <- function(what, limit, data, transform) {
    f1 <- mean_by_graph(fits, graphs, data = data, transform = transform)
    gap <- gaussian - f1
    worst <- worst_gap(fits, graphs, data, transform)
    data.frame(target = c(rep(what, length(graphs)), what),
               graph = c(graphs, "all"),
               `Gaussian F1` = format_number(c(gaussian, mean(gaussian)), 3),
               F1 = format_number(c(f1, mean(f1)), 3),
               gap = format_number(c(gap, mean(gap)), 3),
               `worst data set` = format_number(c(worst, max(worst)), 3),
               limit = limit,
               met = ifelse(c(gap, mean(gap)) <= limit, "PASS", "**MISS**"),
               check.names = FALSE, stringsAsFactors = FALSE)
  }
  rows <- rbind(
    target("skewed, normal_scores", 0.02, "skewed", "normal_scores"),
    target("t3, row_scaled_scores", 0.05, "t3", "row_scaled_scores"),
    target("t3, kendall", 0.05, "t3", "kendall"),
    target("t3, normal_scores", 0.05, "t3", "normal_scores"),
    target("mcar5, na = \"pairwise\"", 0.03, "mcar5", "none")
  )
  c(markdown_table(names(rows), as.matrix(rows)), "",
    paste("The gap is the Gaussian data's F1 (transform \"none\") less the",
          "F1 of the row's data and transform, both the mean over the data",
          "sets; \"worst data set\" the largest gap of a single data set",
          "and its Gaussian data; \"met\" compares the mean gap with the",
          "limit."))
}

transform_f1_tables <- function(fits) {
  out <- character()
  for (size in unique(paste(fits$n, fits$p))) {
    at <- fits[paste(fits$n, fits$p) == size, ]
    if (length(unique(at$transform)) < 4) next  # the timing rows
    graphs <- unique(at$graph)
    combos <- unique(at[, c("data", "transform")])
    cells <- t(apply(combos, 1, function(combo) {
      f1 <- mean_by_graph(at, graphs, data = combo[["data"]],
                          transform = combo[["transform"]])
      edges <- mean_by_graph(at, graphs, "edges", data = combo[["data"]],
                             transform = combo[["transform"]])
      seconds <- mean_by_graph(at, graphs, "seconds", data = combo[["data"]],
                               transform = combo[["transform"]])
      c(combo[["data"]], combo[["transform"]],
        sprintf("%.3f (%.0f)", f1, edges), format_number(mean(seconds), 2))
    }))
    truth <- vapply(graphs, function(g) at$true_edges[at$graph == g][1], 0)
    out <- c(out, sprintf("n = %s, p = %s; F1 (edges), true edges: %s.",
                          at$n[1], at$p[1],
                          paste(graphs, truth, sep = " ", collapse = ", ")), "",
             markdown_table(c("data", "transform", graphs, "mean s"), cells),
             "")
  }
  out
}

transform_timing <- function(fits) {
  at <- fits[fits$p == 2000, ]
  if (nrow(at) == 0) return(character())
  cells <- cbind(at$data, at$transform, at$route,
                 format_number(at$seconds, 1), format_number(at$f1, 3),
                 ifelse(is.na(at$projected), "", as.character(at$projected)))
  c(sprintf("Time at n = %d, p = 2000 (random graph, one data set, %s):",
            at$n[1], "all cores, reference BLAS unless R is linked otherwise"),
    "",
    markdown_table(c("data", "transform", "route", "seconds", "F1",
                     "projected"), cells), "")
}

# Puts the transforms' section into the markdown report `path` in place of
# the one there, or before "## Results".
replace_transform_section <- function(path, csv) {
  replace_section(path, transform_section(csv))
}

markdown_report <- function(results, options, minutes, load) {
  targets <- targets_table(results)
  chain <- results$graph == "chain"
  tables <- results[!chain, ]
  sections <- lapply(split(tables, factor(tables$data, unique(tables$data))),
                     function(rows) c(set_heading(rows), "", set_table(rows), ""))
  c("# kavri benchmark results", "",
    "Written by `bench/run.R`; bench/README.md describes the method.", "",
    machine_lines(options, minutes, load), "",
    "## Targets", "",
    markdown_table(names(targets), as.matrix(targets)), "",
    paste("The memory bound is 1.1 x (data + standardised copy + one p x p",
          "double matrix), (2 n p + p^2) x 8 bytes."), "",
    "## The Gram product", "",
    gram_table(results), "",
    if (any(chain)) c("## Large p", "",
                      paste("Chain data (x[, k] = e[, k] + 0.5 x[, k - 1],",
                            "fixed seed), made in the measurement process",
                            "and not timed; one call of kavri(x) at its",
                            "defaults."), "",
                      large_table(results), ""),
    blocks_section(file.path(measured_dir, "blocks.csv")),
    stability_section(file.path(measured_dir, "stability.csv")),
    stability_base_section(file.path(measured_dir, "stability-base.csv")),
    transform_section(file.path(measured_dir, "transform.csv")),
    "## Results", "",
    paste("\"x floor\" compares with crossprod(z) of the standardised data",
          "under the same BLAS. For paired rows (kavri() and the native",
          "routine) every run is paired with a floor run just before it in",
          "the same process, and the column gives the median of the per-run",
          "ratios; for the other rows it is the median time over that of the",
          "floor row. \"CPU\" is the median processor time of the process in",
          "the run, all threads together. \"peak MiB, call\" is the peak",
          "resident memory of the call above the memory in use just before",
          "it (for kavri(), kavri(x) itself, without the conversion of its",
          "edges to column indices); \"peak MiB, data + call\" adds the size",
          "of the data, which the call holds too: the figure of the memory",
          "target. [OpenBLAS] rows load OpenBLAS in",
          "place of the reference BLAS, for the floor and the call alike."), "",
    unlist(sections))
}

# Writes the named list `figures` (per case a named list of figures) as a
# CSV of case, figure and value to `out`, printed with the case column
# `width` characters wide, and puts `section(out)` into `results_md` when
# that report exists.
write_figures <- function(figures, out, results_md, section, width = 18) {
  rows <- lapply(names(figures), function(case) {
    values <- figures[[case]]
    data.frame(case = case, figure = names(values),
               value = vapply(values, as.character, ""))
  })
  table <- do.call(rbind, rows)
  cat(sprintf("%-*s %-30s %s\n", width, table$case, table$figure, table$value),
      sep = "")
  utils::write.csv(table, out, row.names = FALSE)
  if (file.exists(results_md)) replace_section(results_md, section(out))
  cat("wrote", out, "and its section of", results_md, "\n")
}

# Puts `section` (lines starting with its "## " heading) into the markdown
# report `path` in place of the section of that heading, or before
# "## Results".
replace_section <- function(path, section) {
  if (length(section) == 0) return(invisible())
  lines <- if (file.exists(path)) readLines(path) else character()
  start <- match(section[[1]], lines)
  if (!is.na(start)) {
    headings <- which(startsWith(lines, "## "))
    end <- min(c(headings[headings > start], length(lines) + 1)) - 1
    lines <- lines[-(start:end)]
    at <- start
  } else {
    at <- match("## Results", lines)
    if (is.na(at)) at <- length(lines) + 1
  }
  writeLines(append(lines, section, after = at - 1), path)
}
