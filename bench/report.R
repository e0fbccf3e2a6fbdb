# The markdown report of a benchmark run: where and how it ran, the targets of
# the package with the measured figures, and one table per data set.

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
             met = ifelse(is.na(met), "not measured", ifelse(met, "yes", "**no**")),
             stringsAsFactors = FALSE)
}

targets_table <- function(results) {
  main <- results[results$method == "kavri_bic" & results$setting == "reference", ]
  main_sized <- main[main$graph != "none" &
                       ((main$n == 1000 & main$p == 1000) |
                          (main$n == 500 & main$p == 5000)), ]
  native <- results[results$method == "native_gram", ]
  f1_sets <- main[main$graph != "none" & main$n == 1000 & main$p == 1000, ]
  calls <- results[results$method %in% c("kavri_bic", "kavri_pvalue") &
                     results$setting == "reference", ]
  # The call holds its standardised copy of the data and three p x p matrices
  # (Gram matrix, slopes, adjacency marks) at once, and the routine writes
  # the node results, from which the returned object is built, while they
  # are all alive.
  bound_mb <- (calls$n * calls$p + 3 * calls$p^2) * 8 / 2^20 + calls$output_mb
  rbind(
    target_row("kavri(x) time, x floor", main_sized,
               format_number(main_sized$ratio, 2), "1.30",
               main_sized$ratio <= 1.3),
    target_row("native routine with gram, x floor", native,
               format_number(native$ratio, 3), "0.25", native$ratio <= 0.25),
    target_row("kavri(x) F1", f1_sets, format_number(f1_sets$f1, 4), "0.98",
               f1_sets$f1 >= 0.98),
    target_row(paste(calls$label, "peak memory, MiB (data + 3 p x p + result)"), calls,
               format_number(calls$peak_mb, 1), format_number(bound_mb, 1),
               calls$peak_mb <= bound_mb),
    target_row(paste(calls$label, "copies of x"), calls,
               as.character(calls$input_copies), "0", calls$input_copies == 0)
  )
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
    format_number(rows$ratio, 2),
    format_number(rows$peak_mb, 0), ifelse(is.na(rows$edges), "", rows$edges),
    format_number(rows$precision, 4), format_number(rows$recall, 4),
    format_number(rows$f1, 4), rows$note
  )
  markdown_table(c("method", "time (s)", "CPU (s)", "runs", "x floor",
                   "peak MiB", "edges", "precision", "recall", "F1", "note"),
                 cells)
}

markdown_report <- function(results, options, minutes, load) {
  targets <- targets_table(results)
  sections <- lapply(split(results, factor(results$data, unique(results$data))),
                     function(rows) c(set_heading(rows), "", set_table(rows), ""))
  c("# kavri benchmark results", "",
    "Written by `bench/run.R`; bench/README.md describes the method.", "",
    machine_lines(options, minutes, load), "",
    "## Targets", "",
    markdown_table(names(targets), as.matrix(targets)), "",
    "## Results", "",
    paste("\"x floor\" compares with crossprod(z) on the same data with the",
          "reference BLAS. For kavri() and the native routine every run is",
          "paired with a floor run just before it in the same process, and the",
          "column gives the median of the per-run ratios; for the other rows",
          "it is the median time over that of the floor row. \"CPU\" is the",
          "median processor time of the process in the run, all threads",
          "together; a time well above it for single-threaded code means the",
          "machine was busy. \"peak MiB\" is the peak resident memory of",
          "the call above the memory in use just before it; for kavri() that",
          "of kavri(x) itself, without the conversion of its edges to column",
          "indices. The bound of the memory target adds the size of the",
          "object kavri() returns to the data and three p x p matrices.",
          "[OpenBLAS] rows load OpenBLAS in place of the reference BLAS;",
          "[huge pages] rows run with GLIBC_TUNABLES=glibc.malloc.hugetlb=1",
          "and are paired with a floor run under the same setting."), "",
    unlist(sections))
}
