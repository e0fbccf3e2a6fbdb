# The command line's input: the layout found from the first lines, and the
# whole input read by it.

write_lines_to <- function(dir, name, lines, eol = "\n") {
  path <- file.path(dir, name)
  writeBin(charToRaw(paste0(lines, eol, collapse = "")), path)
  path
}

read_quietly <- function(path, given = list()) read_input(path, given, say = function(...) NULL)

test_that("the layout of common CSV texts is found from their first lines", {
  cases <- list(
    list(name = "plain", lines = c("a,b,c", "1,2,3", "4,5,6.5"),
         layout = "separator ',', decimal '.', header row", names = c("a", "b", "c")),
    list(name = "write.csv row names", lines = c('"","a","b"', '"1",1.5,2', '"2",3,4'),
         layout = "separator ',', decimal '.', header row, first column as row labels",
         names = c("a", "b")),
    list(name = "write.table header one short", lines = c("a b", "r1 1 2", "r2 3 4"),
         given = list(sep = " "),
         layout = "separator ' ', decimal '.', header row, first column as row labels",
         names = c("a", "b")),
    list(name = "write.csv2", lines = c('"";"a";"b"', '"1";1,5;2', '"2";3;4,25'),
         layout = "separator ';', decimal ',', header row, first column as row labels",
         names = c("a", "b")),
    list(name = "semicolon, points", lines = c("a;b", "1.5;2", "3;4"),
         layout = "separator ';', decimal '.', header row", names = c("a", "b")),
    list(name = "tab", lines = c("a\tb\tc", "1\t2\t3", "4\t5\t6"),
         layout = "separator tab, decimal '.', header row", names = c("a", "b", "c")),
    list(name = "no header", lines = c("1,2,3", "4,5,6"),
         layout = "separator ',', decimal '.', no header row: variables V1 to V3",
         names = c("V1", "V2", "V3")),
    list(name = "date labels", lines = c("day,a,b", "2021-01-04,1,2", "2021-01-05,3,4"),
         layout = "separator ',', decimal '.', header row, first column as row labels",
         names = c("a", "b")),
    list(name = "numbers as names, forced header", lines = c("1,2", "3,4", "5,6"),
         given = list(header = TRUE), layout = "separator ',', decimal '.', header row",
         names = c("1", "2")),
    list(name = "trailing separator on every line", lines = c("a,b,c,", "1,2,3,", "4,5,6,"),
         layout = "separator ',', decimal '.', header row, a separator ending each line",
         names = c("a", "b", "c")),
    list(name = "trailing separator on the rows only", lines = c("a;b;c", "1;2;3;", "4;5;6;"),
         layout = "separator ';', decimal '.', header row, a separator ending each line",
         names = c("a", "b", "c")),
    list(name = "trailing separator, no header", lines = c("1,2,", "4,5,"),
         layout = "separator ',', decimal '.', no header row, a separator ending each line",
         names = c("V1", "V2")),
    # An empty last field in some rows only is a missing value, no trailing separator.
    list(name = "some rows end empty", lines = c("a,b,c", "1,2,", "4,5,6"),
         layout = "separator ',', decimal '.', header row", names = c("a", "b", "c")),
    # Quoted numbers with thousands separators are data (refused when read),
    # not row labels, in the first column as in any other.
    list(name = "thousands separators first", lines = c("a,b,c", '"1,234.5",1,2', '"12,345.0",3,4'),
         layout = "separator ',', decimal '.', header row", names = c("a", "b", "c")),
    list(name = "thousands points first", lines = c("a;b", '"1.234,5";1', '"2.345,5";3'),
         layout = "separator ';', decimal '.', header row", names = c("a", "b"))
  )
  for (case in cases) {
    layout <- input_layout(case$lines, case$given %||% list(), "the test input")
    expect_identical(describe_layout(layout), case$layout, info = case$name)
    expect_identical(layout$names, case$names, info = case$name)
  }
})

test_that("the input is read by its layout, a trailing separator and a BOM dropped", {
  dir <- withr::local_tempdir()
  expected <- data.frame(a = c(1, 4, 7), b = c(2, 5.5, 8), c = c(3, NA, 9))
  cases <- list(
    list(name = "trailing.csv", lines = c("a,b,c,", "1,2,3,", "4,5.5,NA,", "7,8,9,")),
    list(name = "trailing-rows.csv", lines = c("a,b,c", "1,2,3,", "4,5.5,,", "7,8,9,")),
    list(name = "excel.csv", lines = c("\ufeffa;b;c", "1;2;3", "4;5,5;", "7;8;9"),
         eol = "\r\n"),
    list(name = "no final newline.csv", lines = "a,b,c\n1,2,3\n4,5.5,NA\n7,8,9", eol = ""),
    list(name = "blank lines.csv", lines = c("", "a,b,c", "1,2,3", "", "4,5.5,NA", "7,8,9", ""))
  )
  for (case in cases) {
    path <- write_lines_to(dir, case$name, enc2utf8(case$lines), case$eol %||% "\n")
    expect_equal(read_quietly(path), expected, info = case$name)
  }
  # Row labels dropped, the variables kept in their order.
  path <- write_lines_to(dir, "labels.csv", c("id,z,y", "u,1,2", "v,3,4", "w,5,7"))
  expect_equal(read_quietly(path), data.frame(z = c(1, 3, 5), y = c(2, 4, 7)))
})

test_that("fread() and read.table() read the same rows; read_input() takes fread()'s", {
  skip_if_not_installed("data.table")
  dir <- withr::local_tempdir()
  # write.csv2: a header, dates as row labels, decimal commas, missing
  # values, an integer column and one with large integers and exponents.
  set.seed(8)
  n <- 60
  x <- cbind(a = round(rnorm(n), 2), b = round(rnorm(n) * 1e3, 1), count = rpois(n, 4),
             big = round(runif(n) * 1e12) * 1e3)
  x[c(3, 41), "a"] <- NA
  dimnames(x)[[1]] <- format(as.Date("2024-01-01") + seq_len(n))
  path <- file.path(dir, "excel.csv")
  utils::write.csv2(x, path)
  lines <- readLines(path)
  layout <- input_layout(lines, list(), "the test input")
  expect_identical(describe_layout(layout),
                   "separator ';', decimal ',', header row, first column as row labels")
  fast <- fread_rows(path, layout, skip = 1, columns = 5, text_columns = 1L,
                     least_rows = n)
  slow <- read_table_rows(path, layout, "", "the test input", skip = 1, columns = 5,
                          text_columns = 1L)
  expect_false(is.null(fast))
  expect_identical(fast, slow)
  read <- read_quietly(path)
  expect_identical(read, variables_of(slow, layout, "the test input"))
  rownames(x) <- NULL
  expect_identical(as.matrix(read), x)
})

test_that("inputs that cannot be read are refused in one line naming the place and the way out", {
  dir <- withr::local_tempdir()
  cases <- list(
    list(name = "short-last.csv", lines = c("a,b,c", "1,2,3", "4,5,6", "7,8"),
         message = "cannot read input file '%s': line 4 has 2 fields, the other rows 3"),
    list(name = "short-middle.csv", lines = c("a,b,c", "1,2,3", "4,5", "7,8,9"),
         message = "cannot read input file '%s': line 3 has 2 fields, the other rows 3"),
    list(name = "long-row.csv", lines = c("a,b", "1,2", "3,1", "2,5,6", "4,4"),
         message = "cannot read input file '%s': line 4 has 3 fields, the other rows 2"),
    list(name = "short-after-blank.csv", lines = c("", "a,b,c", "1,2,3", "4,5,6", "7,8"),
         message = "cannot read input file '%s': line 5 has 2 fields, the other rows 3"),
    list(name = "trailing-short.csv", lines = c("a,b,c,", "1,2,3,", "4,5,6,", "7,8,"),
         message = "cannot read input file '%s': line 4 has 3 fields, the other rows 4"),
    # A value in the trailing column below the lines the layout is found from.
    list(name = "trailing-value.csv", lines = c("a,b,", sprintf("%d,%d,", 1:40, 41:2), "3,4,5"),
         message = "input file '%s' ends its lines with a separator, but row 41 holds '5' after it"),
    list(name = "empty.csv", lines = character(), message = "input file '%s' is empty"),
    list(name = "one-column.csv", lines = c("a", "1", "2"),
         message = "input file '%s' has a single column"),
    list(name = "groups-first.csv", lines = c("g,a,b", "x,1,2", "y,3,1", "x,2,5"),
         message = "the first column of input file '%s' holds text, not numbers, and is no column of row labels: 'x' stands in rows 1 and 3"),
    list(name = "commas.csv", lines = c("a;b", "0,5;1", "1,5;2"), given = list(dec = "."),
         message = "column 'a' of input file '%s' is not numeric: row 1 holds '0,5'; give --dec , for decimal commas"),
    list(name = "header-short.csv", lines = c("a,b", "1,2,3,4", "5,6,7,8"),
         message = "the header row of input file '%s' has 2 fields, its rows 4 (is the separator right? see --sep)"),
    # Numbers with thousands separators: the same error in the first column
    # as in the second, with what to do.
    list(name = "thousands-first.csv", lines = c("a,b,c", '"1,234.5",1,2', '"2,345.5",3,1', '"3,456.0",2,5'),
         message = "column 'a' of input file '%s' is not numeric: row 1 holds '1,234.5'; numbers with thousands separators are not read: remove them ('1234.5', not '1,234.5')"),
    list(name = "thousands-second.csv", lines = c("b,a,c", '1,"1,234.5",2', '3,"2,345.5",1', '2,"3,456.0",5'),
         message = "column 'a' of input file '%s' is not numeric: row 1 holds '1,234.5'; numbers with thousands separators are not read: remove them ('1234.5', not '1,234.5')"),
    list(name = "thousands-semicolon.csv", lines = c("a;b", '"1.234,5";1', '"2.345,5";3', '"3.456,5";2'),
         message = "column 'a' of input file '%s' is not numeric: row 1 holds '1.234,5'; numbers with thousands separators are not read: remove them ('1234,5', not '1.234,5')"),
    # With the comma as separator, --dec , is no way out.
    list(name = "thousands-whole.csv", lines = c("a,b", '"1,234",1', '"2,345",3', '"3,456",2'),
         message = "column 'a' of input file '%s' is not numeric: row 1 holds '1,234'; numbers with thousands separators are not read: remove them ('1234', not '1,234')"),
    # Comment lines, named by their line number in the file.
    list(name = "comment-first.csv", lines = c("", "# exported by the logger", "a,b,c", "1,2,3", "4,5,6"),
         message = "cannot read input file '%s': line 2 is a comment line (it starts with '#'); kavri does not read comment lines: remove them"),
    list(name = "comment-late.csv", lines = c("a,b", sprintf("%d,%d", 1:40, 41:2), "# end of log", "3,4"),
         message = "cannot read input file '%s': line 42 is a comment line (it starts with '#')"),
    list(name = "comment-row.csv", lines = c("a,b", "1,2", "#3,4", "5,1"),
         message = "column 'a' of input file '%s' is not numeric: row 2 holds '#3'; comment lines (starting with '#') are not read: remove them")
  )
  for (case in cases) {
    path <- write_lines_to(dir, case$name, case$lines)
    error <- tryCatch(read_quietly(path, case$given %||% list()), kavri_cli_error = identity)
    expect_s3_class(error, "kavri_cli_error")
    expect_identical(error$status, 1L, info = case$name)
    expect_true(startsWith(conditionMessage(error), sprintf(case$message, path)),
                info = paste(case$name, "gave", conditionMessage(error)))
  }
  # Text in another encoding than UTF-8, with or without its byte-order mark.
  text <- "a,b,c\n1,2,3\n4,5,6\n"
  encoded <- function(to, mark = NULL) c(as.raw(mark), iconv(text, "UTF-8", to, toRaw = TRUE)[[1]])
  cases <- list(
    list(name = "utf16le-bom.csv", bytes = encoded("UTF-16LE", c(0xff, 0xfe)), message = "UTF-16"),
    list(name = "utf16be-bom.csv", bytes = encoded("UTF-16BE", c(0xfe, 0xff)), message = "UTF-16"),
    list(name = "utf16le.csv", bytes = encoded("UTF-16LE"), message = "UTF-16"),
    list(name = "utf16be.csv", bytes = encoded("UTF-16BE"), message = "UTF-16"),
    list(name = "utf32le-bom.csv", bytes = encoded("UTF-32LE", c(0xff, 0xfe, 0, 0)), message = "UTF-32")
  )
  for (case in cases) {
    path <- file.path(dir, case$name)
    writeBin(case$bytes, path)
    expect_error(read_quietly(path),
                 sprintf("input file '%s' is %s text: convert it to UTF-8 first, for example with iconv -f %s -t UTF-8",
                         path, case$message, case$message),
                 fixed = TRUE, class = "kavri_cli_error", info = case$name)
  }
  binary <- file.path(dir, "binary.csv")
  writeBin(as.raw(c(0x61, 0x2c, 0x62, 0x0a, 0x31, 0x00, 0x32, 0x0a, 0x33, 0x2c, 0x34, 0x0a)), binary)
  expect_error(read_quietly(binary), sprintf("input file '%s' is not text (it holds NUL bytes)", binary),
               fixed = TRUE, class = "kavri_cli_error")

  missing <- file.path(dir, "missing.csv")
  expect_error(read_quietly(missing), sprintf("cannot read input file '%s': no such file", missing),
               fixed = TRUE, class = "kavri_cli_error")
  expect_error(read_quietly(dir), "it is a directory", class = "kavri_cli_error")
})

test_that("the groups and candidates files are read with or without a byte-order mark, not in UTF-16", {
  dir <- withr::local_tempdir()
  bom <- "\ufeff"
  candidates <- write_lines_to(dir, "candidates.txt", enc2utf8(c(paste0(bom, "r1"), "r3")))
  expect_identical(names_in_file(candidates), c("r1", "r3"))
  groups <- write_lines_to(dir, "groups.csv", enc2utf8(c(paste0(bom, "variable,group"), "a,x", "b,y")))
  expect_identical(read_groups(groups, c("b", "a")), c(b = "y", a = "x"))
  for (path in c(candidates, groups)) {
    writeBin(c(as.raw(c(0xff, 0xfe)), iconv("a,x\n", "UTF-8", "UTF-16LE", toRaw = TRUE)[[1]]), path)
  }
  expect_error(names_in_file(candidates), sprintf("candidates file '%s' is UTF-16 text", candidates),
               fixed = TRUE, class = "kavri_cli_error")
  expect_error(read_groups(groups, "a"), sprintf("groups file '%s' is UTF-16 text", groups),
               fixed = TRUE, class = "kavri_cli_error")
})
