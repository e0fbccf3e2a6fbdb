# GraphML out: write_graphml() and the command line's --output *.graphml,
# read back by igraph.

# The edges of a GraphML file as read by igraph, sorted as edge_list() sorts
# them (by the variables' column order), and its node names.
read_back <- function(path, names) {
  graph <- igraph::read_graph(path, format = "graphml")
  edges <- igraph::as_data_frame(graph, what = "edges")
  order <- order(match(edges$from, names), match(edges$to, names))
  edges <- edges[order, , drop = FALSE]
  rownames(edges) <- NULL
  list(edges = edges, nodes = igraph::V(graph)$name)
}

test_that("the GraphML file gives back every node, edge and edge attribute", {
  skip_if_not_installed("igraph")
  dir <- withr::local_tempdir()
  set.seed(5)
  x <- cbind(sp500$returns[, 1:25], noise = rnorm(nrow(sp500$returns)))
  fit <- kavri(x, progress = FALSE)
  path <- file.path(dir, "network.graphml")
  expect_identical(write_graphml(fit, path), path)
  back <- read_back(path, colnames(x))
  # Every variable is a node, the noise without an edge too.
  expect_identical(back$nodes, colnames(x))
  expect_false("noise" %in% c(fit$edges$from, fit$edges$to))
  expect_identical(names(back$edges), c("from", "to", "weight", "lower", "upper", "p_value"))
  expect_equal(back$edges, edge_list(fit), tolerance = 1e-12)

  # A stability selection's edges carry their frequency.
  stable <- kavri_stability(x[, 1:8], B = 4, progress = FALSE)
  write_graphml(stable, path, threshold = 0.5)
  back <- read_back(path, colnames(x)[1:8])
  expect_equal(back$edges, edge_list(stable, threshold = 0.5), tolerance = 1e-12)
})

test_that("a missing suggested package and a bad path are errors of kavri's classes", {
  error <- tryCatch(require_suggested("kavri.no.such.package", "write_graphml()"),
                    error = identity)
  expect_s3_class(error, "kavri_error")
  expect_identical(conditionMessage(error), paste(
    "write_graphml() needs the kavri.no.such.package package; install it with",
    "install.packages(\"kavri.no.such.package\")"))
  skip_if_not_installed("igraph")
  fit <- kavri(sp500$returns[, 1:5], progress = FALSE)
  for (path in list(NA_character_, c("a", "b"), 3, "")) {
    expect_error(write_graphml(fit, path), "path must be a file name",
                 class = "kavri_settings_error")
  }
  expect_error(write_graphml(list(), tempfile()), class = "kavri_settings_error")
})

test_that("--output ending in .graphml writes GraphML, any other name the edge CSV", {
  skip_if_not_installed("igraph")
  dir <- withr::local_tempdir()
  x <- sp500$returns[, 1:12]
  input <- file.path(dir, "returns.csv")
  utils::write.csv(x, input)
  fit <- kavri(x, progress = FALSE)
  graphml <- file.path(dir, "network.GraphML")
  expect_identical(kavri_main(c("-q", "-i", input, "-o", graphml)), 0L)
  expect_equal(read_back(graphml, colnames(x))$edges, edge_list(fit), tolerance = 1e-8)
  # Nothing else is left beside it.
  expect_setequal(list.files(dir), c("returns.csv", "network.GraphML"))
  edges <- file.path(dir, "network.xml")
  expect_identical(kavri_main(c("-q", "-i", input, "-o", edges)), 0L)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE), edge_list(fit),
               tolerance = 1e-8)
})
