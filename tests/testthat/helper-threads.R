# The engine's threads in tests: at most two, whatever the machine.
options(kavri.threads = 2L)

# tools/tsan.sh runs tests in an R process that has ThreadSanitizer's runtime
# and a build of kavri that needs it; the R processes a test starts (future's
# workers, a child to interrupt) lack the runtime and cannot load that build.
skip_if_children_lack_tsan <- function() {
  skip_if(nzchar(Sys.getenv("KAVRI_TSAN")), "R processes it starts cannot load a TSan build")
}
