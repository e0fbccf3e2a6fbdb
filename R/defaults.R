# The default weight gamma of the extended BIC penalty, chosen from the
# number of variables.
#
# The penalty log(n) + 2 gamma log(p) pays for the search of each node over
# its p - 1 candidates. With gamma = 1 the chance that a node of pure noise
# takes a partner is about the same at every p (p - 1 candidates, each passing
# with a chance of order 1 / (p sqrt(n))), which keeps the false edges of large
# networks in check. In a small network the same rule is strict for little
# gain: few candidates make few false edges in absolute terms, while true
# edges weaker than the penalty go missing, so recall rather than precision
# limits the network. For graphical models the extended BIC with gamma = 0.5
# is the usual choice at such sizes (Foygel and Drton, 2010).
#
# The rule: gamma = 0.5 up to p = 50 variables, gamma = 1 from p = 200 on,
# and linear in log(p) between them (0.75 at p = 100). From p = 200 on the
# default is exactly the one of large networks, whose F1 and control of noise
# it keeps.
default_gamma <- function(p) {
  share <- (log(p) - log(small_network_p)) /
    (log(large_network_p) - log(small_network_p))
  0.5 + 0.5 * min(1, max(0, share))
}

# Up to this many variables the default gamma is 0.5; from large_network_p on
# it is 1.
small_network_p <- 50
large_network_p <- 200
