# Block mode and future workers at large p.
#
# Usage: Rscript bench/blocks.R [--lib DIR] [--only REGEX] [--out FILE]
#   --lib DIR     library with the installed kavri (default: lib)
#   --only REGEX  run the cases whose name matches (default: all)
#   --out FILE    where to write the figures as CSV (default:
#                 inst/extdata/bench/blocks.csv); their table also replaces
#                 the section "Block mode and workers" of bench/results.md
#
# Every case runs in an Rscript process of its own, so that its peak memory
# (VmHWM) is that of the case alone. The data are the chain data of
# bench/common.R with their columns in a random order (seed 7), so that a
# node's neighbours lie anywhere among the p variables, not in its own block.
#
# Cases:
#   large_p50000   n = 500, p = 50000, memory = "8 GB", all cores: wall time,
#                  peak memory against data + standardised copy + budget,
#                  the mean selections per node s, the columns the cache
#                  computed and its hit rate
#   gram_p12500    the native kernel's full Gram matrix at n = 500,
#                  p = 12500 on all cores; times 16, the time of the full
#                  Gram matrix at p = 50000 (both count n p^2 flops, p^2
#                  grows 16-fold), to set against large_p50000's time
#   one_worker     n = 200, p = 20000 in block mode (memory = "1 GB") on one
#                  thread, no plan
#   two_workers    the same on plan(multisession, workers = 2), one thread
#                  each (the workers started before the timing); the
#                  workers share their Gram columns through a column store
#   two_workers_apart
#                  the same without the column store (each worker computes
#                  the columns its cache lacks)
#   two_workers_memory
#                  the same with the column store in memory (/dev/shm)
#   four_workers   the same as two_workers on 4 workers
#   store_passes   one worker's passes in this process, timed apart (see
#                  store_passes())
#   two_threads    the same as one_worker on two threads
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)
bench_source("report.R")

options <- parse_options(commandArgs(TRUE), list(
  lib = "lib", only = ".", out = file.path(measured_dir, "blocks.csv"), case = ""
))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))

shuffled_chain <- function(n, p) {
  x <- chain_data(n, p)
  set.seed(7)
  x[, sample(p)]
}

# n = 200, p = 20000 in block mode (memory = "1 GB" each) on
# plan(multisession) with `workers` workers of one thread each, started and
# with kavri loaded before the timing; `store` is the option
# kavri.worker_store (NULL: the column store in tempdir(), FALSE: none).
on_workers <- function(workers, store = NULL) {
  x <- shuffled_chain(200, 20000)
  options(kavri.worker_store = store)
  future::plan(future::multisession, workers = workers)
  before <- worker_cpu(workers)
  main <- proc.time()
  time <- system.time(fit <- kavri::kavri(x, memory = "1 GB",
                                          threads = 1))[["elapsed"]]
  main <- cpu_seconds(proc.time() - main)
  used <- worker_cpu(workers) - before
  future::plan(future::sequential)
  list(seconds = time, cpu_seconds_busiest_worker = max(used),
       cpu_seconds_workers = sum(used), cpu_seconds_main = main,
       mode = fit$settings$mode,
       workers = fit$settings$workers, hit_rate = fit$blocks$hit_rate,
       columns_computed = fit$blocks$columns_computed,
       columns_read = fit$blocks$columns_read,
       columns_needed = fit$blocks$columns_needed, edges = nrow(fit$edges))
}

# The processor seconds (user and system) of a proc.time() difference: on a
# machine shared with other work they tell what a case costs where the
# seconds of the clock tell how the machine was shared too.
cpu_seconds <- function(times) sum(times[c("user.self", "sys.self")])

# The processor seconds each of the plan's `workers` has used so far, in
# the order of their process ids. Each future waits a second, so that the
# futures land on different workers; this also starts the workers and
# loads kavri on them.
worker_cpu <- function(workers) {
  futures <- lapply(seq_len(workers), function(i) future::future({
    requireNamespace("kavri")
    Sys.sleep(1)
    c(pid = Sys.getpid(), cpu = sum(proc.time()[c("user.self", "sys.self")]))
  }))
  values <- do.call(rbind, lapply(futures, future::value))
  stopifnot(!anyDuplicated(values[, "pid"]))
  values[order(values[, "pid"]), "cpu"]
}

# A directory in memory (Linux's /dev/shm) for the column store, else
# tempdir().
memory_directory <- function() {
  if (dir.exists("/dev/shm")) "/dev/shm" else tempdir()
}

# One worker's two passes for share 1 of 2 at n = 200, p = 20000, in this
# process on one thread (memory = "1 GB"), with the store in tempdir(): the
# processor seconds (user and system) of the first pass (computing and
# writing p / 2 columns) and of the selection pass with the store and
# without it, and the columns each read or computed, for the model of
# bench/results.md.
store_passes <- function() {
  x <- shuffled_chain(200, 20000)
  p <- ncol(x)
  names <- paste0("v", seq_len(p))
  colnames(x) <- names
  selection <- kavri:::selection_settings(kavri:::kavri_settings(), nrow(x), p, names)
  resources <- kavri:::kavri_resources(threads = 1, memory = "1 GB")
  plan <- kavri:::fixed_plan("data", nrow(x), p, 1L)
  shared <- kavri:::worker_shared(list(data = x, plan = plan), "bic", selection,
                                  names, resources)
  shares <- kavri:::node_shares(p, 2)
  store <- kavri:::open_column_store(shares)
  on.exit(unlink(store$dir, recursive = TRUE))
  shared$store <- store
  first <- cpu_seconds(system.time(for (share in shares) kavri:::publish_share(share, shared)))
  with_store <- cpu_seconds(system.time(kept <- kavri:::select_share(shares[[1]], shared)))
  shared$store <- NULL
  apart <- cpu_seconds(system.time(alone <- kavri:::select_share(shares[[1]], shared)))
  list(first_pass_seconds = first / 2, columns_stored = p / 2,
       bytes_written = 8 * p * p / 2,
       selection_seconds = with_store, columns_read = kept$columns_read,
       bytes_read = 8 * p * kept$columns_read,
       selection_seconds_apart = apart, columns_computed_apart = alone$columns_computed,
       nodes = p / 2, columns_needed = kept$columns_needed)
}

cases <- list(
  large_p50000 = function() {
    x <- shuffled_chain(500, 50000)
    data_bytes <- 8 * length(x)
    reset_memory_peak()
    time <- system.time(fit <- kavri::kavri(x, memory = "8 GB"))[["elapsed"]]
    c(list(seconds = time, data_mb = data_bytes / 2^20,
           budget_mb = 8e9 / 2^20,
           process_peak_mb = memory_status()[["hwm"]] / 2^20,
           mean_selected = mean(lengths(fit$selected))),
      fit$blocks[c("cache_columns", "block_nodes", "columns_computed",
                   "columns_needed", "hit_rate")],
      list(mode = fit$settings$mode, edges = nrow(fit$edges)))
  },
  gram_p12500 = function() {
    z <- standardise(shuffled_chain(500, 12500))
    threads <- kavri:::default_threads()
    time <- system.time(kavri:::gram_matrix(z, "native", threads))[["elapsed"]]
    list(seconds = time, threads = threads,
         seconds_at_p50000 = 16 * time)
  },
  one_worker = function() {
    x <- shuffled_chain(200, 20000)
    used <- system.time(fit <- kavri::kavri(x, memory = "1 GB", threads = 1))
    list(seconds = used[["elapsed"]], cpu_seconds = cpu_seconds(used),
         mode = fit$settings$mode,
         hit_rate = fit$blocks$hit_rate,
         columns_computed = fit$blocks$columns_computed,
         edges = nrow(fit$edges))
  },
  two_workers = function() on_workers(2),
  two_workers_apart = function() on_workers(2, store = FALSE),
  two_workers_memory = function() on_workers(2, store = memory_directory()),
  four_workers = function() on_workers(4),
  store_passes = store_passes,
  two_threads = function() {
    x <- shuffled_chain(200, 20000)
    time <- system.time(fit <- kavri::kavri(x, memory = "1 GB",
                                            threads = 2))[["elapsed"]]
    list(seconds = time, hit_rate = fit$blocks$hit_rate,
         columns_computed = fit$blocks$columns_computed)
  }
)

if (nzchar(options$case)) {
  # A child: run one case and print its figures as one line of R.
  suppressPackageStartupMessages(library(kavri))
  result <- cases[[options$case]]()
  cat("RESULT", deparse(result, width.cutoff = 500L), "\n")
  quit(save = "no")
}

# The modelled speed-up of W workers of one thread each, on W cores of a
# cluster, over one process of one thread, from the processor seconds of
# one process (one_worker) and of one worker's passes (store_passes). A
# column costs c seconds to compute, w to write and r to read on a worker,
# a node s seconds of selection; N columns are read by the nodes in all;
# the shared file system moves at most B bytes a second in all, and a
# worker's cache serves none of the N reads once the shares are small (its
# hit rate falls from 0.66 in one process to 0.37 on 2 workers and 0.22 on
# 4). With the store a worker computes and writes its p / W columns, then
# reads what its nodes read:
#   T = (p / W) (c + s) + max((p / W) w, 8 p^2 / B) + max((N / W) r, 8 p N / B)
# without it, it computes what its nodes read: T = (p / W) s + (N / W) c.
# One process takes p s + C c for the C columns it computes. Sending the
# data to the workers (n p doubles, once a pass) is left out.
cluster_model <- function(table) {
  figure <- function(case, name) {
    as.numeric(table$value[table$case == case & table$figure == name])
  }
  if (!all(c("store_passes", "one_worker") %in% table$case)) return(NULL)
  half <- figure("store_passes", "columns_stored")
  p <- 2 * half
  # c and s from one process (p nodes, C columns computed) and one worker's
  # selection pass without the store (p / 2 nodes, C2 columns computed);
  # r from its pass with the store, w from its first pass.
  alone <- figure("one_worker", "cpu_seconds")
  C <- figure("one_worker", "columns_computed")
  apart <- figure("store_passes", "selection_seconds_apart")
  C2 <- figure("store_passes", "columns_computed_apart")
  c <- (2 * apart - alone) / (2 * C2 - C)
  s <- (alone - C * c) / p
  r <- (figure("store_passes", "selection_seconds") - half * s) /
    figure("store_passes", "columns_read")
  w <- figure("store_passes", "first_pass_seconds") / half - c
  N <- 2 * figure("store_passes", "columns_needed")
  rows <- list(data.frame(case = "cluster_model",
                          figure = c("compute_seconds_per_column", "node_seconds",
                                     "write_seconds_per_column", "read_seconds_per_column",
                                     "columns_read_by_nodes", "one_process_seconds"),
                          value = as.character(c(c, s, w, r, N, alone))))
  for (W in c(8, 16, 32, 64)) {
    with_store <- function(B) {
      alone / ((p / W) * (c + s) + max((p / W) * w, 8 * p^2 / B) +
                 max((N / W) * r, 8 * p * N / B))
    }
    rows[[length(rows) + 1]] <- data.frame(
      case = sprintf("model_%d_workers", W),
      figure = c("speedup_store_1GBps", "speedup_store_10GBps", "speedup_apart"),
      value = as.character(c(with_store(1e9), with_store(1e10),
                             alone / ((p / W) * s + (N / W) * c))))
  }
  do.call(rbind, rows)
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- list()
for (name in grep(options$only, names(cases), value = TRUE)) {
  cat("case", name, "... ")
  output <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(script), "--lib", shQuote(options$lib),
                      "--case", name), stdout = TRUE)
  line <- grep("^RESULT ", output, value = TRUE)
  if (length(line) != 1) {
    cat("failed\n")
    writeLines(output)
    next
  }
  result <- eval(parse(text = sub("^RESULT ", "", line)))
  str(result)
  rows[[name]] <- data.frame(case = name, figure = names(result),
                             value = vapply(result, as.character, ""))
}
# The figures of the cases not run now are kept from the CSV at --out.
if (file.exists(options$out)) {
  kept <- utils::read.csv(options$out, colClasses = "character")
  kept <- kept[!kept$case %in% c(names(rows), "cluster_model") &
                 !startsWith(kept$case, "model_"), ]
  rows <- c(list(kept), rows)
}
table <- do.call(rbind, rows)
table <- rbind(table, cluster_model(table))
utils::write.csv(table, options$out, row.names = FALSE)
if (file.exists(results_md)) replace_blocks_section(results_md, options$out)
cat("wrote", options$out, "and its section of", results_md, "\n")
