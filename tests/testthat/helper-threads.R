# The engine's threads in tests: at most two, whatever the machine.
options(kavri.threads = 2L)
