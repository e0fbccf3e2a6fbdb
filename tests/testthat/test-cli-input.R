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
         layout = "separator ',', decimal '.', header row", names = c("a", "b", "c"))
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

test_that("inputs that cannot be read are refused in one line naming the place", {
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
         message = "the header row of input file '%s' has 2 fields, its rows 4 (is the separator right? see --sep)")
  )
  for (case in cases) {
    path <- write_lines_to(dir, case$name, case$lines)
    error <- tryCatch(read_quietly(path, case$given %||% list()), kavri_cli_error = identity)
    expect_s3_class(error, "kavri_cli_error")
    expect_identical(error$status, 1L, info = case$name)
    expect_true(startsWith(conditionMessage(error), sprintf(case$message, path)),
                info = paste(case$name, "gave", conditionMessage(error)))
  }
  missing <- file.path(dir, "missing.csv")
  expect_error(read_quietly(missing), sprintf("cannot read input file '%s': no such file", missing),
               fixed = TRUE, class = "kavri_cli_error")
  expect_error(read_quietly(dir), "it is a directory", class = "kavri_cli_error")
})
