# Workers of a future plan for the tests: clusters on this machine that stop
# when the calling test ends, even when a worker has died.

# A cluster of two workers whose R evaluates `startup` first (the failure
# hook kavri.fail_in_worker, for example), stopped when the calling test
# (`env`) ends.
local_cluster <- function(startup = NULL, libs = .libPaths(), env = parent.frame()) {
  cluster <- parallelly::makeClusterPSOCK(2, rscript_libs = libs, rscript_startup = startup,
                                          verbose = FALSE)
  withr::defer(close_cluster(cluster), envir = env)
  cluster
}

# Stops the workers still connected and closes every connection, so that
# none is left for the garbage collector to close with a warning.
close_cluster <- function(cluster) {
  for (node in cluster) {
    try(parallel:::postNode(node, "DONE"), silent = TRUE)
    try(close(node$con), silent = TRUE)
  }
}

# tools/tsan.sh runs tests in an R process that has ThreadSanitizer's runtime
# and a build of kavri that needs it; the R processes a test starts (future's
# workers, a child to interrupt) lack the runtime and cannot load that build.
skip_if_children_lack_tsan <- function() {
  skip_if(nzchar(Sys.getenv("KAVRI_TSAN")), "R processes it starts cannot load a TSan build")
}
