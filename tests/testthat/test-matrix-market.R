# Matrix Market directories of single-cell counts: read_matrix_market_dir()
# and the command line's --input DIR.

# Counts of `genes` genes (rows) in `cells` cells (columns), about 70% zeros,
# and a chain of dependence between neighbouring genes so that a network has
# edges; the data as single-cell tools write them, into `dir`: the matrix,
# the features (identifier, name, type) and the barcodes, each compressed
# when `gz`, the features as genes.tsv (identifier, name) when `old`.
write_counts_dir <- function(dir, genes = 6, cells = 200, gz = FALSE, old = FALSE,
                             names = paste0("GENE", seq_len(genes))) {
  set.seed(17)
  latent <- matrix(rnorm(genes * cells), genes)
  for (g in 2:genes) latent[g, ] <- latent[g, ] + 0.8 * latent[g - 1, ]
  counts <- matrix(rpois(genes * cells, exp(latent)) * (runif(genes * cells) < 0.4), genes)
  dir.create(dir, showWarnings = FALSE)
  ids <- sprintf("ENSG%05d", seq_len(genes))
  features <- if (old) paste(ids, names, sep = "\t") else paste(ids, names, "Gene Expression", sep = "\t")
  barcodes <- sprintf("AAAC%04d-1", seq_len(cells))
  file_of <- function(name) file.path(dir, paste0(name, if (gz) ".gz"))
  text_to <- function(lines, name) {
    connection <- if (gz) gzfile(file_of(name), "w") else file(file_of(name), "w")
    writeLines(lines, connection)
    close(connection)
  }
  plain <- file.path(dir, "matrix.mtx")
  Matrix::writeMM(Matrix::Matrix(counts, sparse = TRUE), plain)
  if (gz) {
    text_to(readLines(plain), "matrix.mtx")
    unlink(plain)
  }
  text_to(features, if (old) "genes.tsv" else "features.tsv")
  text_to(barcodes, "barcodes.tsv")
  list(counts = counts, ids = ids, names = names, barcodes = barcodes)
}

test_that("a directory is read as cells in rows and genes in columns, compressed or not", {
  root <- withr::local_tempdir()
  cases <- list(list(name = "plain"), list(name = "gz", gz = TRUE),
                list(name = "genes.tsv", old = TRUE), list(name = "gz genes.tsv", gz = TRUE, old = TRUE))
  for (case in cases) {
    dir <- file.path(root, gsub(" ", "-", case$name))
    fixture <- write_counts_dir(dir, gz = isTRUE(case$gz), old = isTRUE(case$old))
    x <- read_matrix_market_dir(dir)
    expect_s4_class(x, "dgCMatrix")
    expected <- t(fixture$counts)
    dimnames(expected) <- list(fixture$barcodes, fixture$names)
    expect_identical(as.matrix(x), expected + 0, info = case$name)
  }
  expect_identical(read_matrix_market_dir(paste0(dir, "/")), x)
  # Without a barcodes file the cells have no names.
  unlink(file.path(dir, "barcodes.tsv.gz"))
  expect_null(rownames(read_matrix_market_dir(dir)))
})

test_that("genes are named by the features' names when distinct, else by identifiers", {
  cases <- list(
    list(name = "names", fields = list(c("E1", "A"), c("E2", "B"), c("E3", "C")),
         names = c("A", "B", "C")),
    list(name = "repeated names", fields = list(c("E1", "A"), c("E2", "A"), c("E3", "C")),
         names = c("E1", "E2", "E3")),
    list(name = "a name missing", fields = list(c("E1", "A"), "E2", c("E3", "C")),
         names = c("E1", "E2", "E3")),
    list(name = "an empty name", fields = list(c("E1", "A"), c("E2", ""), c("E3", "C")),
         names = c("E1", "E2", "E3")),
    list(name = "identifiers only", fields = list("E1", "E2"), names = c("E1", "E2")),
    list(name = "identifiers repeated", fields = list("E1", "E1", "E1.1", "E1"),
         names = c("E1", "E1.2", "E1.1", "E1.3")),
    list(name = "identifier empty", fields = list("E1", "", "V2"), names = c("E1", "V2.1", "V2"))
  )
  for (case in cases) {
    expect_identical(feature_names(case$fields), case$names, info = case$name)
  }
})

test_that("missing, mismatched and unreadable files are refused by name and count", {
  root <- withr::local_tempdir()
  fresh <- function(name) {
    dir <- file.path(root, name)
    write_counts_dir(dir, genes = 4, cells = 10)
    dir
  }
  cases <- list(
    list(name = "no-matrix", change = function(dir) unlink(file.path(dir, "matrix.mtx")),
         message = "directory '%s' holds no file of the matrix: expected matrix.mtx or matrix.mtx.gz"),
    list(name = "no-features", change = function(dir) unlink(file.path(dir, "features.tsv")),
         message = "directory '%s' holds no file of the features: expected features.tsv or features.tsv.gz or genes.tsv or genes.tsv.gz"),
    list(name = "short-features",
         change = function(dir) writeLines(c("E1\tA", "E2\tB", "E3\tC"), file.path(dir, "features.tsv")),
         message = "'%1$s/features.tsv' has 3 lines, but the matrix in '%1$s/matrix.mtx' has 4 genes (rows)"),
    list(name = "long-barcodes",
         change = function(dir) writeLines(paste0("C", 1:11), file.path(dir, "barcodes.tsv")),
         message = "'%1$s/barcodes.tsv' has 11 lines, but the matrix in '%1$s/matrix.mtx' has 10 cells (columns)"),
    list(name = "not-matrix-market",
         change = function(dir) writeLines(c("1,2,3", "4,5,6"), file.path(dir, "matrix.mtx")),
         message = "cannot read matrix file '%s/matrix.mtx' as Matrix Market: ")
  )
  for (case in cases) {
    dir <- fresh(case$name)
    case$change(dir)
    error <- tryCatch(read_matrix_market_dir(dir), error = identity)
    expect_s3_class(error, "kavri_data_error")
    expect_true(startsWith(conditionMessage(error), sprintf(case$message, dir)),
                info = paste(case$name, "gave", conditionMessage(error)))
  }
  expect_error(read_matrix_market_dir(file.path(root, "none")), "is no directory",
               class = "kavri_data_error")
  for (path in list(NA_character_, c(root, root), 1)) {
    expect_error(read_matrix_market_dir(path), "path must be the name of a directory",
                 class = "kavri_settings_error")
  }
})

test_that("the command line learns the genes' network from a directory", {
  dir <- withr::local_tempdir()
  counts <- file.path(dir, "filtered")
  fixture <- write_counts_dir(counts, gz = TRUE)
  edges <- file.path(dir, "edges.csv")
  stderr <- NULL
  invisible(utils::capture.output(stderr <- utils::capture.output(
    status <- kavri_main(c("--input", counts, "-o", edges)), type = "message")))
  expect_identical(status, 0L)
  expect_identical(stderr[1], sprintf(
    "kavri: reading %s (Matrix Market directory, genes in rows) ...", counts))
  expect_match(stderr[2], "learning the network of 6 variables from 200 observations",
               fixed = TRUE)
  # The same network as from the dense cells x genes matrix.
  dense <- t(fixture$counts)
  colnames(dense) <- fixture$names
  expected <- edge_list(kavri(dense, progress = FALSE))
  expect_gt(nrow(expected), 0)
  expect_equal(utils::read.csv(edges, stringsAsFactors = FALSE), expected, tolerance = 1e-8)

  # A directory of counts without its features: one line, status 1.
  unlink(file.path(counts, "features.tsv.gz"))
  stderr <- utils::capture.output(status <- kavri_main(c("-q", "-i", counts, "-o", edges)),
                                  type = "message")
  expect_identical(status, 1L)
  expect_identical(stderr, sprintf(
    "kavri: error: directory '%s' holds no file of the features: expected features.tsv or features.tsv.gz or genes.tsv or genes.tsv.gz",
    counts))
})
