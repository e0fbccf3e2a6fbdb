# The compiled engine behind kavri(): its settings, the resources a call may
# take (threads, memory, the product that computes the Gram matrix) and the
# call itself.

# Runs the engine on x (a numeric or logical matrix or a data frame of such
# columns) with the settings of `criterion` (from bic_settings() or
# pvalue_settings()). Returns list(selected, trace, ending): per variable the
# 1-based indices of its reported selections, the criterion values (empty
# model first) and how its selection ended ("rejected", "bound",
# "no_candidate"). Columns that cannot be standardised are reported as an
# error naming them. With standardise = FALSE, x must be a double matrix of
# standardised columns and is used as it is (for tests against the
# selection routines).
run_engine <- function(x, criterion, settings, names, threads, gram, progress,
                       standardise = TRUE) {
  engine_settings <- list(
    criterion = criterion,
    penalty = settings$penalty %||% NA_real_,
    tol = settings$tol %||% NA_real_,
    log_threshold = settings$log_threshold %||% NA_real_,
    threads = as.integer(threads), gram = gram, progress = progress,
    standardise = standardise
  )
  result <- .Call(`_kavri_engine_cpp`, x, engine_settings)
  if (!is.null(result$faults)) report_column_faults(result$faults, names)
  result
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The engine's fault codes: 1 a missing or non-finite value, 2 values whose
# squares overflow, 3 a constant column. Missing values are reported first.
report_column_faults <- function(faults, names) {
  if (any(faults == 1L)) {
    stop("x has missing or non-finite values in ",
         columns_named(faults == 1L, names), call. = FALSE)
  }
  if (any(faults == 2L)) {
    stop("x has values too large to standardise in ",
         columns_named(faults == 2L, names), call. = FALSE)
  }
  stop("x has a constant ", columns_named(faults == 3L, names), call. = FALSE)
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
    stop("threads must be a whole number from 1 to 1024", call. = FALSE)
  }
  as.integer(threads)
}

# ---- The Gram product ---------------------------------------------------------

# "native" (the package's own blocked product, built for AVX2 and FMA as well
# as portably, the build chosen for the processor at run time) or "blas"
# (R's BLAS). "auto" takes R's BLAS when it is an optimised library, known by
# the name of the library R is linked to, and the native product otherwise.
choose_gram_kernel <- function(gram) {
  if (!is.character(gram) || length(gram) != 1 ||
      !gram %in% c("auto", "native", "blas")) {
    stop("gram must be \"auto\", \"native\" or \"blas\"", call. = FALSE)
  }
  if (gram != "auto") return(gram)
  if (blas_is_optimised()) "blas" else "native"
}

blas_is_optimised <- function(blas = extSoftVersion()[["BLAS"]]) {
  grepl("openblas|mkl|blis|atlas|accelerate|veclib|armpl|aocl",
        tolower(blas))
}

# ---- Memory -------------------------------------------------------------------

# Stops, before anything is allocated, when a call on n x p data cannot fit:
# the Gram matrix needs p^2 doubles (with 32-bit indices, at most 2^32 - 1
# of them) and the standardised copy n p doubles.
check_memory_need <- function(n, p, available = available_memory()) {
  if (p > 65535) {
    stop("x has ", p, " variables; the Gram matrix of at most 65535 ",
         "variables fits the engine's 32-bit indices", call. = FALSE)
  }
  gram <- 8 * p^2
  data <- 8 * n * p
  need <- gram + data
  if (!is.na(available) && need > available) {
    stop(sprintf(paste0("kavri() needs %s: the Gram matrix of %d variables ",
                        "(%s) and the standardised data (%s); %s of memory ",
                        "are available"),
                 format_bytes(need), p, format_bytes(gram), format_bytes(data),
                 format_bytes(available)), call. = FALSE)
  }
  invisible(need)
}

format_bytes <- function(bytes) {
  units <- c(B = 1, kB = 1e3, MB = 1e6, GB = 1e9, TB = 1e12)
  unit <- max(which(bytes >= units), 1L)
  digits <- if (unit == 1L) 0 else 1
  sprintf("%.*f %s", digits, bytes / units[[unit]], names(units)[[unit]])
}

# Bytes of memory this process can still take, or NA when unknown: the
# system's available memory (Linux's MemAvailable), capped by the room left
# under a cgroup memory limit.
available_memory <- function() {
  available <- meminfo_available()
  room <- cgroup_room()
  if (is.na(available)) room else if (is.na(room)) available else min(available, room)
}

meminfo_available <- function(path = "/proc/meminfo") {
  lines <- if (file.exists(path)) readLines(path, warn = FALSE) else character()
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) != 1) return(NA_real_)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

cgroup_room <- function(root = "/sys/fs/cgroup") {
  read_number <- function(file) {
    path <- file.path(root, file)
    if (!file.exists(path)) return(NA_real_)
    suppressWarnings(as.numeric(readLines(path, n = 1, warn = FALSE)))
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
