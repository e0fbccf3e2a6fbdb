# Writes one benchmark data set into the cache, as an uncompressed .rds file
# holding the raw n x p matrix `x`, the true edges `truth` (edge keys, NULL for
# the stock returns) and a description.
#
# Usage: Rscript bench/make-data.R --name NAME --cache DIR --lib DIR
# NAME is one of the names that common.R's data sets carry.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                  value = TRUE))), "common.R"),
       chdir = TRUE)

options <- parse_options(commandArgs(TRUE),
                         list(name = "", cache = "bench/cache", lib = "lib"))
.libPaths(c(normalizePath(options$lib, mustWork = FALSE), .libPaths()))

sets <- c(synthetic_sets(all_sizes), list(stock_set()))
set <- Filter(function(s) s$name == options$name, sets)
if (length(set) != 1) stop("unknown data set ", options$name, call. = FALSE)
set <- set[[1]]

# huge.generator samples through mvrnorm and two full eigendecompositions of a
# p x p matrix; its true graph `theta` is a sparse symmetric 0/1 matrix.
synthetic_data <- function(set) {
  set.seed(set$seed)
  sim <- huge::huge.generator(n = set$n, d = set$p, graph = set$graph,
                              verbose = FALSE)
  cells <- Matrix::summary(methods::as(sim$theta, "TsparseMatrix"))
  list(x = unname(sim$data), truth = edge_keys(cells$i, cells$j, set$p),
       source = "huge::huge.generator")
}

# Daily log returns of the stocks: the package's own data set when the
# installed kavri ships it, otherwise derived the same way from huge's prices.
stock_data <- function() {
  shipped <- tryCatch({
    env <- new.env()
    utils::data("sp500", package = "kavri", envir = env)
    env$sp500$returns
  }, warning = function(w) NULL, error = function(e) NULL)
  if (!is.null(shipped)) {
    return(list(x = unname(shipped), truth = NULL, source = "kavri::sp500"))
  }
  env <- new.env()
  utils::data("stockdata", package = "huge", envir = env)
  list(x = unname(diff(log(env$stockdata$data))), truth = NULL,
       source = "huge::stockdata, log returns")
}

data <- if (set$kind == "stock") stock_data() else synthetic_data(set)
storage.mode(data$x) <- "double"
data$set <- set
target <- data_file(options$cache, set)
dir.create(dirname(target), recursive = TRUE, showWarnings = FALSE)
partial <- paste0(target, ".part")
saveRDS(data, partial, compress = FALSE)
invisible(file.rename(partial, target))
cat(sprintf("%s: %d x %d from %s\n", set$name, nrow(data$x), ncol(data$x),
            data$source))
