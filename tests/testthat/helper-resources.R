# The resources of the tests: the engine's threads and memory budgets.

# The engine's threads in tests: at most two, whatever the machine.
options(kavri.threads = 2L)

# The memory budget that gives block mode a cache of `columns` Gram columns
# of p variables, beside the working storage of `threads` threads.
budget_for <- function(columns, p, threads = 2) {
  8 * p * columns + kavri:::working_memory(p, threads)
}
