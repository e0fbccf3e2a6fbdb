# The compiled engine behind kavri(): its settings, the resources a call may
# take (threads, memory, the product that computes the Gram matrix) and the
# call itself.

# Runs the engine on x as `plan` says (see R/plan.R: what x is, the layout
# of the Gram matrix, the product, the threads and the n the criteria count),
# with the settings of `criterion` (from selection_settings()), for the
# variables nodes[1] .. nodes[2]. Returns
# list(selected, trace, ending, coefficients, partial, collinear,
# collinear_with, scales, columns_computed, columns_read, columns_needed,
# rounds): per
# variable the 1-based indices of its reported selections, the criterion
# values (empty model first), how its selection ended ("rejected", "bound",
# "no_candidate"), the coefficients of its final fit (the least-squares fit
# on exactly its reported selections) on the standardised scale, the partial
# correlation of the variable and each selection within that fit, and what
# the fit showed of exactly collinear columns ("none", "exact_fit" or
# "singular_refit", with the 1-based indices of the variables of the fit
# concerned); the standard deviations of the columns of x (1 each for data
# given as standardised or as a Gram matrix); then what block mode's cache
# did (with `store`, the column store of the workers, see
# open_column_store(), whose columns it reads rather than computes); and with
# settings$backward what the backward pass dropped: list(dropped, values),
# per variable the 1-based indices dropped and their criterion values, or
# NULL when nothing was dropped (the selections and traces stay the forward
# ones; the coefficients are those of the set left). Columns that
# cannot be standardised are reported as an error naming them. With
# plan$input "standardised", x must be a double matrix of standardised
# columns and is used as it is (for tests against the selection routines
# and for the workers of a future plan). With "gram", x is the p x p Gram
# matrix (n - 1) R of a correlation matrix R, read in place, whole. With
# `counts` as well (a p x p integer matrix, pair_counts()), the
# correlations each rest on their own rows: the plan's n is then the scale
# of the Gram matrix, and each test of a node counts the fewest rows of the
# pairs of its model. With "sparse", x is a dgCMatrix and `sparse` the
# list(sums, scales, explained) of sparse_columns_input(): the engine
# computes the Gram columns the nodes read from its stored values (block
# mode, or the candidates' columns). With `rows` (1-based indices, input "data"), the data
# are those rows of x, read in place rather than copied. `data`, the
# caller's data, names the missing values of a fault. Data too large for
# the engine's index words, and memory that runs out in the engine, end in a
# kavri_memory_error.
run_engine <- function(x, plan, criterion, selection, names,
                       nodes = c(1L, ncol(x)), rows = NULL, counts = NULL,
                       data = x, store = NULL, sparse = NULL) {
  # Sparse columns are never held as n x p.
  if (plan$input != "sparse") check_engine_size(nrow(x), ncol(x))
  engine_settings <- engine_settings_list(plan, criterion, selection, nodes,
                                          rows, counts, store, sparse)
  result <- tryCatch(
    .Call(`_kavri_engine_cpp`, x, engine_settings),
    error = function(e) stop_as_engine_error(e, nrow(x), ncol(x))
  )
  if (!is.null(result$faults)) report_column_faults(result$faults, names, data)
  result
}

# The named list of settings that the engine's entry points read (see
# read_settings() in src/engine.cpp), from a plan (R/plan.R) and the
# selection settings: the one place where R builds it. The n of the
# criteria is always explicit: the rows used, for data the engine
# standardises.
engine_settings_list <- function(plan, criterion, selection,
                                 nodes = c(1L, plan$p), rows = NULL,
                                 counts = NULL, store = NULL, sparse = NULL) {
  list(
    input = plan$input,
    observations = as.integer(plan$observations),
    criterion = criterion,
    penalty = selection$penalty %||% NA_real_,
    tol = selection$tol %||% NA_real_,
    log_threshold = selection$log_threshold %||% NA_real_,
    backward = isTRUE(selection$backward),
    max_selections = as.integer(selection$max_selections %||% 0L),
    candidates = selection$candidates,
    threads = as.integer(plan$threads), kernel = plan$kernel,
    progress = isTRUE(plan$progress), mode = plan$mode,
    cache_columns = as.integer(plan$cache_columns),
    block_nodes = as.integer(plan$block_nodes),
    first_node = as.integer(nodes[[1]]), last_node = as.integer(nodes[[2]]),
    rows = if (is.null(rows)) NULL else as.integer(rows),
    counts = counts, store = store, sparse = sparse,
    complementary = isTRUE(plan$complementary),
    difference = isTRUE(plan$difference)
  )
}

# The engine views its matrices with Armadillo's 32-bit index words, which
# count fewer than 2^32 elements: a larger n x p matrix would alias its
# columns. Checked before any work wherever n and p are known.
check_engine_size <- function(n, p) {
  if (as.numeric(n) * p >= 2^32) {
    memory_error(sprintf(paste0(
      "%d x %d data hold %s values, more than the 4294967295 that kavri's ",
      "engine can index: fit fewer variables or observations"),
      n, p, format(as.numeric(n) * p, big.mark = ",", scientific = FALSE)))
  }
}

# An error of the engine's .Call as kavri's: a settings list the engine
# refused (its C++ type kavri_settings_error, the message beginning with the
# field's name) becomes a kavri_settings_error naming that field, memory
# that ran out a kavri_memory_error (stop_if_out_of_memory()).
stop_as_engine_error <- function(e, n, p) {
  if (inherits(e, "kavri_settings_error") && !inherits(e, "kavri_error")) {
    message <- conditionMessage(e)
    settings_error(regmatches(message, regexpr("^[a-z_]+", message)), message)
  }
  stop_if_out_of_memory(e, n, p)
}

# An error of the engine's .Call: memory that ran out (C++'s bad_alloc, R's
# allocation error) or the engine's own size check becomes a
# kavri_memory_error; any other error goes on as it was.
stop_if_out_of_memory <- function(e, n, p) {
  message <- conditionMessage(e)
  if (inherits(e, "std::bad_alloc") ||
      grepl("^(cannot allocate|kavri memory:)", message)) {
    memory_error("the memory ran out in kavri's engine on ", n, " x ", p,
                 " data (", message, "): free memory, or give a `memory` ",
                 "budget that leaves room for the rest of the session")
  }
  stop(e)
}

# list(z, scales): the standardised copy of x as R matrix, as the engine
# computes it, and the standard deviations of the columns of x; columns that
# cannot be standardised are an error naming them.
standardised_data <- function(x, names, threads, progress) {
  plan <- fixed_plan("standardise_only", nrow(x), ncol(x), threads,
                     progress = progress)
  run_engine(x, plan, "bic", list(), names)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The engine's fault codes: 1 a missing or non-finite value, 2 values whose
# squares overflow, 3 a constant column. Infinite values are reported first,
# then missing ones (by their counts, from `data`).
report_column_faults <- function(faults, names, data) {
  if (any(faults == 1L)) {
    missing <- missing_counts(data)
    infinite <- faults == 1L & missing == 0
    if (any(infinite)) {
      data_error("x has infinite values in ", columns_named(infinite, names))
    }
    stop_missing_values(missing, names, nrow(data))
  }
  if (any(faults == 2L)) {
    data_error("x has values too large to standardise in ",
               columns_named(faults == 2L, names))
  }
  data_error("x has ", columns_named(faults == 3L, names, "constant"))
}

# ---- Threads ----------------------------------------------------------------

# The default number of threads: the option kavri.threads when set, else the
# cores of this machine, at most OMP_THREAD_LIMIT, and at most 2 under
# R CMD check (_R_CHECK_LIMIT_CORES_).
default_threads <- function() {
  chosen <- getOption("kavri.threads")
  if (!is.null(chosen)) return(check_threads(chosen))
  cores <- machine_cores()
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT")))
  if (!is.na(limit) && limit >= 1) cores <- min(cores, limit)
  if (nzchar(Sys.getenv("_R_CHECK_LIMIT_CORES_")) &&
      !identical(toupper(Sys.getenv("_R_CHECK_LIMIT_CORES_")), "FALSE")) {
    cores <- min(cores, 2L)
  }
  as.integer(max(1L, cores))
}

# parallel::detectCores() asks the system through a shell command, which
# costs milliseconds; the count is looked up once per session.
machine_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) {
      cores <<- parallel::detectCores()
      if (is.na(cores)) cores <<- 1L
    }
    cores
  }
})

check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1 || is.na(threads) ||
      threads < 1 || threads != round(threads) || threads > 1024) {
    settings_error("threads", "threads must be a whole number from 1 to 1024")
  }
  as.integer(threads)
}

# ---- The Gram product ---------------------------------------------------------

# The product asked for: "auto", "native" (the package's own blocked
# product, built for AVX2 and FMA as well as portably, the build chosen for
# the processor at run time) or "blas" (R's BLAS); the planner chooses for
# "auto" (plan_kernel()).
check_gram_choice <- function(gram) {
  if (!is.character(gram) || length(gram) != 1 ||
      !gram %in% c("auto", "native", "blas")) {
    settings_error("gram", "gram must be \"auto\", \"native\" or \"blas\"")
  }
  gram
}

blas_is_optimised <- function(blas = extSoftVersion()[["BLAS"]]) {
  grepl("openblas|mkl|blis|atlas|accelerate|veclib|armpl|aocl",
        tolower(blas))
}

# ---- Memory -------------------------------------------------------------------

# How a call on n x p data holds the Gram matrix within a budget of `memory`
# bytes (NULL: half the memory available beside the standardised copy of the
# data, so that the machine stays usable): the whole p x p matrix when it
# fits, else block mode with a cache of at most as many Gram columns (p
# doubles each) as fit. The cache takes memory as its working set grows (the
# columns that a block of nodes and the block before it read), so it
# mostly stays well under the budget. The budget covers the Gram storage and
# the threads' working storage; the data and their standardised copy come on
# top. Block mode needs room for min(n, p) columns, the most that one node's
# selection can read.
# With blocks_only (a worker's share of the nodes, or sparse data), block
# mode even when the whole matrix would fit, since a share reads only some
# of its columns; `copy_bytes` is the copy of the data the engine computes
# the columns from (8 n p for the standardised copy; 0 for data given
# standardised, not copied). With `candidates` (column indices), the
# candidates' Gram columns (see candidate_layout()). `route` names the route
# in the memory error, for one other than data.
gram_layout <- function(n, p, memory, threads, available = available_memory(),
                        blocks_only = FALSE, copy_bytes = 8 * n * p,
                        candidates = NULL, route = NULL) {
  budget <- if (is.null(memory)) default_budget_share * (available - copy_bytes) else memory
  working <- working_memory(p, threads)
  if (!is.null(candidates)) {
    return(candidate_layout(n, p, length(candidates), budget, working, memory))
  }
  full <- 8 * p^2 + working
  if (!blocks_only && p <= 65535 && (is.na(budget) || full <= budget)) {
    return(full_layout(budget))
  }
  smallest <- 8 * p * min(n, p) + working
  if (is.na(budget) && blocks_only) budget <- full
  if (is.na(budget) || budget < smallest) {
    stop_too_little_memory(n, p, memory, budget, smallest, available,
                           copy_bytes, route)
  }
  columns <- min(p, floor((budget - working) / (8 * p)))
  list(mode = "blocks", budget = budget, cache_columns = as.integer(columns),
       block_nodes = as.integer(max(1, min(p, floor(columns / 4),
                                           largest_block))))
}

# With m candidates the engine holds the p x m Gram columns of the
# candidates (computed by the native product, never in blocks: every node
# reads a row of each of them) and per thread up to min(n, m + 1) columns of
# a node's own problem; a budget too small for them is an error.
candidate_layout <- function(n, p, m, budget, working, memory) {
  need <- 8 * p * m + working + 8 * (m + 1) * min(n, m + 1)
  if (!is.na(budget) && budget < need) {
    memory_error(
      if (is.null(memory)) "not enough memory" else
        paste0("memory = ", format_bytes(memory), " is too small"),
      ": the Gram columns of ", m, " candidates among ", p, " variables need ",
      format_bytes(need, up = TRUE), "; name fewer candidates")
  }
  list(mode = "candidates", budget = budget, cache_columns = 0L,
       block_nodes = 0L)
}

# The share of the memory available that a call takes by default.
default_budget_share <- 0.5

# Nodes per block of block mode. A block's nodes and the columns they read
# make the cache's working set (with the previous block's), so blocks are
# bounded to keep it small; the columns one round computes together still
# number in the hundreds, enough for an efficient batched product.
largest_block <- 512L

full_layout <- function(budget = NA_real_) {
  list(mode = "full", budget = budget, cache_columns = 0L, block_nodes = 0L)
}

# Per thread a node's workspace (five vectors of p doubles, a mask) and the
# kernel's packing buffers; per variable its place in the cache's table and
# its report (selections, trace, coefficients, partial correlations and
# collinearity flag, each with a few entries).
working_memory <- function(p, threads) {
  threads * (41 * p + 300e3) + 160 * p
}

stop_too_little_memory <- function(n, p, memory, budget, smallest, available,
                                   copy_bytes = 8 * n * p, route = NULL) {
  need <- sprintf(paste0("kavri() needs at least %s for %d x %d data%s (the ",
                         "Gram columns of %d variables and the threads' ",
                         "working storage)"),
                  format_bytes(smallest, up = TRUE), n, p,
                  if (is.null(route)) "" else paste(" on", route), min(n, p))
  if (!is.null(memory)) {
    memory_error("memory = ", format_bytes(memory), " is too small: ", need)
  }
  if (is.na(available)) {
    memory_error("the memory available is unknown and x has more than 65535 ",
                 "variables: give the budget as `memory`; ", need)
  }
  memory_error("not enough memory: ", need, ", and ",
               format_bytes(max(0, budget)), " of the ",
               format_bytes(available), " available are left beside the ",
               if (is.null(route)) "standardised data" else "copy of the data",
               " (", format_bytes(copy_bytes), ")")
}

memory_error <- function(...) {
  kavri_stop("kavri_memory_error", paste0(...))
}

# The budget in bytes from a number of bytes or a string such as "8 GB",
# "500MB" or "2 GiB" (units B, kB, MB, GB, TB and KiB, MiB, GiB, TiB; case
# is ignored), or NULL.
parse_memory <- function(memory) {
  if (is.null(memory)) return(NULL)
  bytes <- if (is.numeric(memory) && length(memory) == 1) {
    memory
  } else if (is.character(memory) && length(memory) == 1) {
    bytes_of_string(memory)
  } else {
    NA_real_
  }
  if (is.na(bytes) || !is.finite(bytes) || bytes <= 0) {
    settings_error("memory",
                   "memory must be a number of bytes or a size such as \"8 GB\"")
  }
  bytes
}

bytes_of_string <- function(text) {
  text <- tolower(text)
  parts <- regmatches(text, regexec(
    "^\\s*([0-9]*\\.?[0-9]+)\\s*([kmgt]?i?b)\\s*$", text))[[1]]
  if (length(parts) != 3) return(NA_real_)
  unit <- parts[[3]]
  scale <- c(b = 1, kb = 1e3, mb = 1e6, gb = 1e9, tb = 1e12,
             kib = 2^10, mib = 2^20, gib = 2^30, tib = 2^40)[unit]
  if (is.na(scale)) return(NA_real_)
  as.numeric(parts[[2]]) * scale[[1]]
}

# bytes in the largest unit they reach, to one decimal; rounded up with
# up = TRUE, so that a least budget given back as `memory` suffices.
format_bytes <- function(bytes, up = FALSE) {
  units <- c(B = 1, kB = 1e3, MB = 1e6, GB = 1e9, TB = 1e12)
  unit <- max(which(bytes >= units), 1L)
  digits <- if (unit == 1L) 0 else 1
  value <- bytes / units[[unit]]
  if (up) value <- ceiling(value * 10^digits) / 10^digits
  sprintf("%.*f %s", digits, value, names(units)[[unit]])
}

# Bytes of memory this process can still take, or NA when unknown: the
# system's available memory (Linux's MemAvailable), capped by the room left
# under a cgroup memory limit. The paths are the system's; tests give others.
available_memory <- function(meminfo = "/proc/meminfo",
                             cgroup = "/sys/fs/cgroup") {
  available <- meminfo_available(meminfo)
  room <- cgroup_room(cgroup)
  if (is.na(available)) room else if (is.na(room)) available else min(available, room)
}

meminfo_available <- function(path = "/proc/meminfo") {
  lines <- if (file.exists(path)) readLines(path, warn = FALSE) else character()
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) != 1) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

cgroup_room <- function(root = "/sys/fs/cgroup") {
  # NA unless the file's first line is a number ("max", an empty file).
  read_number <- function(file) {
    path <- file.path(root, file)
    if (!file.exists(path)) return(NA_real_)
    line <- readLines(path, n = 1, warn = FALSE)
    if (length(line) == 0) return(NA_real_)
    suppressWarnings(as.numeric(line))
  }
  limit <- read_number("memory.max")
  used <- read_number("memory.current")
  if (is.na(limit)) {
    limit <- read_number("memory/memory.limit_in_bytes")
    used <- read_number("memory/memory.usage_in_bytes")
  }
  # cgroup v1 writes a huge number for "no limit".
  if (is.na(limit) || is.na(used) || limit >= 2^60) return(NA_real_)
  max(0, limit - used)
}
