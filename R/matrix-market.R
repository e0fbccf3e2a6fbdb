# A Matrix Market directory as single-cell tools write it: the counts in
# matrix.mtx (genes in rows, cells in columns), one line per gene in
# features.tsv (identifier, name, and sometimes a feature type) or, from
# older tools, genes.tsv, and one line per cell in barcodes.tsv; each file
# may be gzip-compressed (.gz). kavri wants observations in rows, so the
# matrix is transposed: cells in rows, genes in columns.

#' Read a Matrix Market directory of single-cell counts
#'
#' Reads the directory that single-cell tools write for a sparse count
#' matrix: `matrix.mtx` (or `matrix.mtx.gz`), a Matrix Market file with one
#' row per gene and one column per cell; `features.tsv` (or `genes.tsv`,
#' either possibly `.gz`), one tab-separated line per gene, an identifier
#' and usually a name; and optionally `barcodes.tsv` (or `.gz`), one line
#' per cell. The matrix is transposed into the layout of [kavri()]: one row
#' per cell (observation), one column per gene (variable).
#'
#' The genes are named by the second column of the features file when every
#' line has one and its names are distinct and not empty, else by the first
#' column (the identifiers). A name that repeats there gets the suffix
#' `.1`, `.2`, ... (the least one free), and an empty one is `V<j>`, so that
#' every gene has a name of its own.
#'
#' @param path The directory.
#' @returns A sparse matrix (`"dgCMatrix"`) with one row per cell, its row
#'   names the barcodes (none without a barcodes file), and one column per
#'   gene, named as described above.
#' @section Errors:
#' A `kavri_settings_error` when `path` is not one character string; a
#' `kavri_data_error` when it is no directory, when it holds no matrix or no
#' features file, when the matrix file is no Matrix Market file, or when the
#' features or barcodes file has another number of lines than the matrix has
#' genes or cells (the error names both numbers).
#' @seealso [kavri()], which takes the matrix as it is; the command line
#'   ([kavri_main()]) reads such a directory given as `--input`.
#' @examples
#' # A directory of 3 genes and 4 cells, as single-cell tools write it
#' dir <- file.path(tempdir(), "counts")
#' dir.create(dir, showWarnings = FALSE)
#' counts <- Matrix::sparseMatrix(i = c(1, 3, 2, 1, 3), j = c(1, 1, 2, 3, 4),
#'                                x = c(5, 1, 2, 7, 3), dims = c(3, 4))
#' Matrix::writeMM(counts, file.path(dir, "matrix.mtx"))
#' writeLines(c("ENSG01\tSOX2\tGene Expression", "ENSG02\tPAX6\tGene Expression",
#'              "ENSG03\tNES\tGene Expression"), file.path(dir, "features.tsv"))
#' writeLines(paste0("CELL", 1:4, "-1"), file.path(dir, "barcodes.tsv"))
#' cells <- read_matrix_market_dir(dir)
#' cells
#' @export
read_matrix_market_dir <- function(path) {
  check_directory(path)
  # "counts/" names its files "counts/matrix.mtx", not "counts//matrix.mtx".
  path <- sub("(.)/+$", "\\1", path)
  matrix_file <- directory_file(path, "matrix.mtx", "the matrix")
  features_file <- directory_file(path, c("features.tsv", "genes.tsv"), "the features")
  barcodes_file <- directory_file(path, "barcodes.tsv", required = FALSE)

  counts <- read_counts(matrix_file)
  features <- tsv_fields(features_file)
  check_line_count(features, features_file, nrow(counts), "genes (rows)", matrix_file)
  cells <- NULL
  if (!is.null(barcodes_file)) {
    cells <- vapply(tsv_fields(barcodes_file), `[`, "", 1)
    check_line_count(cells, barcodes_file, ncol(counts), "cells (columns)", matrix_file)
  }
  x <- as_kavri_data(Matrix::t(counts))
  dimnames(x) <- list(cells, feature_names(features))
  x
}

check_directory <- function(path) {
  if (!is.character(path) || length(path) != 1 || is.na(path)) {
    settings_error("path", "path must be the name of a directory, one character string")
  }
  if (!dir.exists(path)) {
    data_error(sprintf("'%s' is no directory", path))
  }
}

# The file of the directory named by the first of `names` present there, as
# it is or compressed (.gz); NULL when there is none and it is not
# `required`, else an error naming what is missing.
directory_file <- function(directory, names, what, required = TRUE) {
  candidates <- file.path(directory, c(rbind(names, paste0(names, ".gz"))))
  present <- candidates[file.exists(candidates) & !dir.exists(candidates)]
  if (length(present) > 0) return(present[1])
  if (!required) return(NULL)
  data_error(sprintf("directory '%s' holds no file of %s: expected %s", directory, what,
                     paste(basename(candidates), collapse = " or ")))
}

# The matrix of the Matrix Market file `path` as Matrix::readMM() gives it.
# gzfile() reads plain and gzip-compressed files alike.
read_counts <- function(path) {
  connection <- gzfile(path, open = "rt")
  on.exit(close(connection))
  tryCatch(Matrix::readMM(connection), error = function(e) {
    data_error(sprintf("cannot read matrix file '%s' as Matrix Market: %s", path,
                       conditionMessage(e)))
  })
}

# The tab-separated fields of each line of the text file `path` (plain or
# gzip-compressed), blank lines at its end dropped.
tsv_fields <- function(path) {
  connection <- gzfile(path, open = "rt", encoding = "UTF-8")
  on.exit(close(connection))
  lines <- tryCatch(readLines(connection, warn = FALSE), error = function(e) {
    data_error(sprintf("cannot read '%s': %s", path, conditionMessage(e)))
  })
  filled <- which(nzchar(trimws(lines)))
  lines <- lines[seq_len(if (length(filled)) max(filled) else 0)]
  strsplit(lines, "\t", fixed = TRUE)
}

check_line_count <- function(lines, path, expected, what, matrix_file) {
  if (length(lines) != expected) {
    data_error(sprintf("'%s' has %d lines, but the matrix in '%s' has %d %s",
                       path, length(lines), matrix_file, expected, what))
  }
}

# The genes' names from the fields of the features file: the second column
# when every line has one and it names each gene once, else the first, a
# repeated name made unique by the least suffix .<k> free and an empty one
# filled as variable_names() fills it (V<j>).
feature_names <- function(features) {
  field <- function(k) {
    vapply(features, function(line) if (length(line) >= k) trimws(line[k]) else "", "")
  }
  names <- field(2)
  if (any(names == "") || anyDuplicated(names)) names <- field(1)
  unnamed <- names == ""
  names[unnamed] <- unclashing_names(which(unnamed), names[!unnamed])
  for (i in which(duplicated(names))) {
    k <- 1L
    while (paste0(names[[i]], ".", k) %in% names) k <- k + 1L
    names[[i]] <- paste0(names[[i]], ".", k)
  }
  names
}
