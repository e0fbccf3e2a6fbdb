# The resources a call takes by default: threads, the Gram product and the
# memory available, each read from faked options, variables and files.

# A directory holding `files` (a named list: path under the directory =
# lines), removed when the calling test ends.
fake_tree <- function(files, env = parent.frame()) {
  root <- withr::local_tempdir(.local_envir = env)
  for (path in names(files)) {
    dir.create(dirname(file.path(root, path)), recursive = TRUE,
               showWarnings = FALSE)
    writeLines(files[[path]], file.path(root, path))
  }
  root
}

gib <- 2^30

test_that("the default threads follow the option, OMP_THREAD_LIMIT and R CMD check's limit", {
  cores <- parallel::detectCores()
  cases <- list(
    list(name = "all cores", env = character(), expected = cores),
    list(name = "thread limit 1", env = c(OMP_THREAD_LIMIT = "1"), expected = 1),
    list(name = "thread limit above the cores", env = c(OMP_THREAD_LIMIT = "100000"),
         expected = cores),
    list(name = "thread limit 0, ignored", env = c(OMP_THREAD_LIMIT = "0"), expected = cores),
    list(name = "thread limit not a number, ignored", env = c(OMP_THREAD_LIMIT = "many"),
         expected = cores),
    list(name = "check limit", env = c(`_R_CHECK_LIMIT_CORES_` = "TRUE"),
         expected = min(cores, 2)),
    list(name = "check limit off", env = c(`_R_CHECK_LIMIT_CORES_` = "false"),
         expected = cores),
    list(name = "both limits", env = c(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = "TRUE"),
         expected = 1)
  )
  withr::local_options(kavri.threads = NULL)
  for (case in cases) {
    unset <- c(OMP_THREAD_LIMIT = NA, `_R_CHECK_LIMIT_CORES_` = NA)
    unset[names(case$env)] <- case$env
    withr::with_envvar(unset, {
      expect_identical(kavri:::default_threads(), as.integer(case$expected), info = case$name)
    })
  }
  # The option wins over both variables; an invalid one is an error naming
  # the threads.
  withr::local_envvar(OMP_THREAD_LIMIT = "1", `_R_CHECK_LIMIT_CORES_` = "TRUE")
  withr::local_options(kavri.threads = 3)
  expect_identical(kavri:::default_threads(), 3L)
  for (bad in list(0, 2.5, "4", c(1, 2))) {
    withr::local_options(kavri.threads = bad)
    expect_error(kavri:::default_threads(), "threads must be a whole number",
                 class = "kavri_settings_error")
  }
})

test_that("an optimised BLAS is known by the name of its library", {
  cases <- list(
    list(blas = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3", optimised = TRUE),
    list(blas = "/opt/intel/oneapi/mkl/latest/lib/intel64/libmkl_rt.so.2", optimised = TRUE),
    list(blas = "/usr/lib/x86_64-linux-gnu/blis-openmp/libblas.so.3", optimised = TRUE),
    list(blas = "/usr/lib/x86_64-linux-gnu/atlas/libblas.so.3", optimised = TRUE),
    list(blas = "/System/Library/Frameworks/Accelerate.framework/Versions/A/Frameworks/vecLib.framework/Versions/A/libBLAS.dylib",
         optimised = TRUE),
    list(blas = "/opt/arm/armpl_23.04_gcc-12.2/lib/libarmpl_lp64.so", optimised = TRUE),
    list(blas = "/opt/AMD/aocl/aocl-linux-gcc-4.0/lib/libblis-mt.so", optimised = TRUE),
    list(blas = "/usr/lib/R/lib/libRblas.so", optimised = FALSE),
    list(blas = "/usr/lib/x86_64-linux-gnu/blas/libblas.so.3.11.0", optimised = FALSE),
    list(blas = "", optimised = FALSE)
  )
  for (case in cases) {
    expect_identical(kavri:::blas_is_optimised(case$blas), case$optimised, info = case$blas)
  }
})

test_that("the memory available is MemAvailable of /proc/meminfo, in bytes", {
  meminfo <- c("MemTotal:       16318412 kB", "MemFree:         1203420 kB",
               "MemAvailable:    9421864 kB", "Buffers:          402112 kB")
  root <- fake_tree(list(meminfo = meminfo, old = meminfo[-3], empty = character()))
  expect_identical(kavri:::meminfo_available(file.path(root, "meminfo")), 9421864 * 1024)
  # Kernels before 3.14 have no MemAvailable: unknown, not MemFree.
  expect_identical(kavri:::meminfo_available(file.path(root, "old")), NA_real_)
  expect_identical(kavri:::meminfo_available(file.path(root, "empty")), NA_real_)
  expect_identical(kavri:::meminfo_available(file.path(root, "absent")), NA_real_)
})

test_that("the room under a cgroup limit is the limit less the usage, of cgroup v2 or v1", {
  v1 <- function(limit, usage) {
    list(`memory/memory.limit_in_bytes` = limit, `memory/memory.usage_in_bytes` = usage)
  }
  cases <- list(
    list(name = "v2", files = list(memory.max = "4294967296", memory.current = "1073741824"),
         room = 3 * gib),
    list(name = "v2 over its limit", files = list(memory.max = "1073741824",
                                                  memory.current = "1073745920"),
         room = 0),
    list(name = "v2 without a limit", files = list(memory.max = "max", memory.current = "1073741824"),
         room = NA_real_),
    list(name = "v2 without its usage", files = list(memory.max = "4294967296"),
         room = NA_real_),
    list(name = "v1", files = v1("2147483648", "536870912"), room = 1.5 * gib),
    # cgroup v1 writes the largest multiple of the page size for "no limit".
    list(name = "v1 without a limit", files = v1("9223372036854771712", "536870912"),
         room = NA_real_),
    list(name = "v1 without its usage", files = v1("2147483648", NULL)[1], room = NA_real_),
    list(name = "v1 with an empty limit file", files = v1(character(), "536870912"),
         room = NA_real_),
    list(name = "no cgroup files", files = list(cgroup.procs = "1"), room = NA_real_)
  )
  for (case in cases) {
    root <- fake_tree(case$files)
    expect_identical(kavri:::cgroup_room(root), case$room, info = case$name)
  }
  expect_identical(kavri:::cgroup_room(file.path(tempdir(), "no-such-cgroup")), NA_real_)
})

test_that("the memory available is the smaller of MemAvailable and the cgroup's room, either when one is unknown", {
  meminfo <- fake_tree(list(meminfo = "MemAvailable:    8388608 kB"))
  limited <- fake_tree(list(memory.max = "4294967296", memory.current = "1073741824"))
  roomy <- fake_tree(list(memory.max = "68719476736", memory.current = "0"))
  unlimited <- fake_tree(list(memory.max = "max", memory.current = "1073741824"))
  cases <- list(
    list(name = "cgroup below the system", meminfo = "meminfo", cgroup = limited, bytes = 3 * gib),
    list(name = "system below the cgroup", meminfo = "meminfo", cgroup = roomy, bytes = 8 * gib),
    list(name = "no cgroup limit", meminfo = "meminfo", cgroup = unlimited, bytes = 8 * gib),
    list(name = "no MemAvailable", meminfo = "absent", cgroup = limited, bytes = 3 * gib),
    list(name = "neither", meminfo = "absent", cgroup = unlimited, bytes = NA_real_)
  )
  for (case in cases) {
    expect_identical(kavri:::available_memory(file.path(meminfo, case$meminfo), case$cgroup),
                     case$bytes, info = case$name)
  }
})
