#' @section Default threads and memory:
#' With `threads = NULL` a call in this R process runs on
#' `getOption("kavri.threads")` threads when that option is set, else on the
#' cores of the machine, at most the environment variable
#' `OMP_THREAD_LIMIT`; on a worker of a future plan (see [kavri_workers]) it
#' runs on the cores the plan gives that worker
#' (`parallelly::availableCores()`: 1 on the workers of
#' `plan(multisession)`). With `memory = NULL` (and no option
#' `kavri.memory`) the budget is half the memory available beside the
#' standardised copy of the data, so that the rest of the session and other
#' programs keep room. Under a future plan `memory` is the budget of each
#' worker, and by default each takes half of what is available on its
#' machine. The budget decides between the whole Gram matrix and block mode
#' (see [kavri_computation]).
