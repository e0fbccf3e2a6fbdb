# Interrupting a call of kavri in a child R, for the tests of Ctrl-C.

# Runs `code` (which defines run()) in a child R and sends it SIGINT `after`
# seconds into run(); the child then prints "usable" and the value of the
# expression `then`, which shows that the session still works. Returns the
# child's output and the seconds from the signal to the child's end.
interrupt_child <- function(code, after, then = "sum(1:10)") {
  script <- tempfile(fileext = ".R")
  ready <- tempfile()
  on.exit(unlink(c(script, ready)))
  writeLines(c(
    "suppressPackageStartupMessages(library(kavri))",
    code,
    sprintf("invisible(file.create('%s'))", ready),
    "cat(tryCatch({ run(); 'finished' }, interrupt = function(e) 'interrupted'), '\\n')",
    sprintf("cat('usable', %s, '\\n')", then)
  ), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  command <- sprintf(paste(
    "%s --vanilla %s & pid=$!;",
    "waited=0; while [ ! -e %s ] && [ $waited -lt 600 ]; do sleep 0.1; waited=$((waited + 1)); done;",
    "sleep %s; echo sent $(date +%%s.%%N);",
    "kill -INT $pid; wait $pid; echo ended $(date +%%s.%%N)"),
    rscript, shQuote(script), shQuote(ready), after)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  output <- system2("sh", c("-c", shQuote(command)), stdout = TRUE,
                    env = paste0("R_LIBS=", shQuote(libs)))
  time_of <- function(what) {
    as.numeric(sub(paste0(what, " "), "", grep(paste0("^", what), output, value = TRUE)))
  }
  list(output = trimws(output), latency = time_of("ended") - time_of("sent"))
}
