# The command line's input: a Matrix Market file (.mtx) or directory (see
# read_matrix_market_dir()), or a CSV file or standard input in UTF-8 (a
# byte-order mark skipped), whose layout is found from its first lines unless
# given: the field separator (, ; or tab), the decimal mark, whether the
# first row is a header, whether the first column holds row labels, and
# whether every line ends with a separator (an empty last column, dropped).
# The whole input is then read by that layout.

# The data frame of the variables of the input `path` ("-": standard input),
# by the layout options `given`; `say` prints a status line.
read_input <- function(path, given, say) {
  if (path != "-" && dir.exists(path)) {
    if (is.null(directory_file(path, "matrix.mtx", required = FALSE))) {
      cli_stop(sprintf(paste("cannot read input file '%s': it is a directory, and no",
                             "Matrix Market directory (it holds no matrix.mtx or",
                             "matrix.mtx.gz)"), path))
    }
    say("reading ", path, " (Matrix Market directory, genes in rows) ...")
    return(read_matrix_market_dir(path))
  }
  if (grepl("\\.mtx$", path, ignore.case = TRUE)) {
    return(read_matrix_market(path, say))
  }
  shown <- path
  if (path == "-") {
    shown <- label <- "standard input"
    path <- spool_standard_input()
    on.exit(unlink(path))
  } else {
    require_readable(path, "input")
    label <- sprintf("input file '%s'", path)
  }
  encoding <- text_encoding(path, label)
  sample <- first_lines(path, encoding, label)
  if (length(sample$lines) == 0) cli_stop(label, " is empty")
  layout <- input_layout(sample$lines, given, label, sample$numbers)
  say("reading ", shown, " (", describe_layout(layout), ") ...")
  table <- read_rows(path, layout, encoding, label,
                     skip = if (layout$header) sample$numbers[1] else 0,
                     first_rows = if (layout$header) sample$lines[-1] else sample$lines)
  variables_of(table, layout, label)
}

# A Matrix Market file (.mtx): a sparse matrix, observations in rows, its
# variables named V1, V2, ...
read_matrix_market <- function(path, say) {
  require_readable(path, "input")
  say("reading ", path, " (Matrix Market) ...")
  # Only the file's own faults are read failures: kavri's errors about the
  # matrix read keep their wording.
  data <- as_kavri_data(tryCatch(Matrix::readMM(path), error = function(e) {
    read_failure(sprintf("input file '%s'", path), e)
  }))
  colnames(data) <- paste0("V", seq_len(ncol(data)))
  data
}

# Standard input copied into a temporary file, since finding the layout reads
# the first lines before the whole input is read.
spool_standard_input <- function() {
  path <- tempfile("kavri-stdin-")
  input <- file("stdin", open = "rb")
  output <- file(path, open = "wb")
  on.exit({
    close(input)
    close(output)
  })
  repeat {
    chunk <- readBin(input, "raw", 1048576)
    if (length(chunk) == 0) break
    writeBin(chunk, output)
  }
  path
}

# The encoding to read the text file `path` by: "UTF-8-BOM" when it starts
# with UTF-8's byte-order mark (as spreadsheet programs write it), else ""
# (UTF-8 or the session's own). Text in UTF-16 or UTF-32 ("Unicode text" to
# some programs) and files with NUL bytes are refused, since every field of
# theirs would be read wrong.
text_encoding <- function(path, label) {
  start <- tryCatch(readBin(path, "raw", 4096), error = function(e) read_failure(label, e),
                    warning = function(w) read_failure(label, w))
  if (identical(start[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) return("UTF-8-BOM")
  wide <- wide_encoding(start)
  if (!is.null(wide)) {
    cli_stop(label, " is ", wide, " text: convert it to UTF-8 first, for example ",
             "with iconv -f ", wide, " -t UTF-8")
  }
  if (any(start == 0)) {
    cli_stop(label, " is not text (it holds NUL bytes): kavri reads CSV text ",
             "in UTF-8")
  }
  ""
}

# "UTF-32" or "UTF-16" when the bytes `start` begin with that encoding's
# byte-order mark, "UTF-16" when, without one, every other byte is NUL (text
# of ASCII characters in UTF-16), else NULL.
wide_encoding <- function(start) {
  begins <- function(...) {
    mark <- as.raw(c(...))
    length(start) >= length(mark) && identical(start[seq_along(mark)], mark)
  }
  if (begins(0xff, 0xfe, 0, 0) || begins(0, 0, 0xfe, 0xff)) return("UTF-32")
  if (begins(0xff, 0xfe) || begins(0xfe, 0xff)) return("UTF-16")
  if (length(start) < 2) return(NULL)
  odd <- start[c(TRUE, FALSE)] == 0
  even <- start[c(FALSE, TRUE)] == 0
  if (mean(odd) > 0.5 || mean(even) > 0.5) "UTF-16"
}

# The non-blank lines among the first 30 (few, since a line of a wide file
# is long), and their line numbers.
first_lines <- function(path, encoding, label) {
  connection <- file(path, encoding = encoding)
  on.exit(close(connection))
  lines <- tryCatch(readLines(connection, n = 30, warn = FALSE),
                    error = function(e) read_failure(label, e),
                    warning = function(w) read_failure(label, w))
  filled <- which(!grepl("^[[:space:]]*$", lines))
  list(lines = lines[filled], numbers = filled)
}

read_failure <- function(label, condition) {
  cli_stop("cannot read ", label, ": ", conditionMessage(condition))
}

# The fields of each line, split as read.table splits them ("..." quotes).
split_fields <- function(lines, sep) {
  lapply(lines, function(line) {
    suppressWarnings(scan(text = line, what = "", sep = sep, quote = "\"",
                          quiet = TRUE, na.strings = character(), strip.white = TRUE,
                          comment.char = "", blank.lines.skip = FALSE))
  })
}

# Which fields read as numbers with the decimal mark `dec`, and which are
# missing (empty or NA). The fields come stripped of white space by scan().
is_number <- function(fields, dec) {
  if (dec == ",") {
    fields[grepl(".", fields, fixed = TRUE)] <- "x"
    fields <- sub(",", ".", fields, fixed = TRUE)
  }
  !is.na(suppressWarnings(as.numeric(fields))) |
    grepl("^[-+]?nan$", fields, ignore.case = TRUE)
}

is_missing <- function(fields) fields %in% c("", "NA")

# Numbers with either decimal mark, or with thousands separators: what tells
# a header row or a column of labels from numbers, whatever the decimal mark.
# Numbers such as "1,234.5" are data kavri cannot read (not_numeric() says
# so), never labels.
looks_numeric <- function(fields) {
  is_number(fields, ".") | is_number(fields, ",") | has_thousands_separators(fields)
}

# Numbers whose digits are grouped by thousands: "1,234.5", "1.234,5",
# "1 234" or "1'234".
has_thousands_separators <- function(fields) {
  grepl(paste0("^[-+]?[0-9]{1,3}(",
               "(,[0-9]{3})+([.][0-9]*)?|",
               "([.][0-9]{3})+(,[0-9]*)?|",
               "([ '][0-9]{3})+([.,][0-9]*)?)$"), fields)
}

# The number `field` with thousands separators without them: the mark after
# its first digits taken out everywhere.
without_thousands_separators <- function(field) {
  mark <- sub("^[-+]?[0-9]{1,3}(.).*$", "\\1", field)
  gsub(mark, "", field, fixed = TRUE)
}

# A line that starts with '#': a comment to the program that wrote it.
is_comment <- function(lines) grepl("^[[:space:]]*#", lines)

comment_line_error <- function(label, number) {
  cli_stop(sprintf(paste("cannot read %s: line %d is a comment line (it starts with '#');",
                         "kavri does not read comment lines: remove them, for example",
                         "with grep -v '^#'"), label, number))
}

# Per column of the matrix of fields `rows`: whether all its fields are
# numbers (with either decimal mark) or missing, and whether any is a number.
column_kinds <- function(rows) {
  number <- looks_numeric(rows)
  other <- !(number | is_missing(rows))
  dim(number) <- dim(other) <- dim(rows)
  list(numeric = colSums(other) == 0, any_number = colSums(number) > 0)
}

# The layout of the input from its first non-blank `lines`, the options in
# `given` overriding what would be found: sep, dec, header, row_names ("no",
# "given", "header" or "labels", see row_name_column()), trailing (whether
# each line ends with a separator), width (fields of a row, a trailing empty
# one not counted) and the variables' names. `numbers`: the line numbers of
# `lines` in the input, for the errors. A comment line that does not split
# into the fields of the rows is refused: taken for the header row it would
# misname every variable.
input_layout <- function(lines, given, label, numbers = seq_along(lines)) {
  sep <- given$sep %||% find_separator(lines, given$dec, label)
  fields <- split_fields(lines, sep)
  trailing <- ends_with_separator(fields)
  if (trailing) fields <- lapply(fields, drop_empty_last)
  rows <- fields[-1]
  width <- if (length(rows)) most_common(lengths(rows)) else length(fields[[1]])
  comment <- which(is_comment(lines) & lengths(fields) != width)
  if (length(comment)) comment_line_error(label, numbers[comment[1]])
  dec <- given$dec %||% find_decimal(if (length(rows)) rows else fields, sep)
  even <- function(lines) do.call(rbind, lines[lengths(lines) == width])
  header <- given$header %||% has_header(fields[[1]], even(rows), width)
  first <- if (header) fields[[1]] else NULL
  body <- even(if (header) rows else fields)
  row_names <- row_name_column(given[["row-names"]], first, body, width)
  p <- width - (row_names != "no")
  names <- if (header) header_names(first, row_names, width, label) else paste0("V", seq_len(p))
  list(sep = sep, dec = dec, header = header, row_names = row_names,
       trailing = trailing, width = width, names = names)
}

# Whether every line ends with a separator, as some programs write rows: the
# last field of every row is empty, and so is the first line's or it has one
# field fewer (a header row written without the trailing separator).
ends_with_separator <- function(fields) {
  empty_last <- vapply(fields, function(line) length(line) > 1 && line[length(line)] == "",
                       TRUE)
  if (length(fields) == 1) return(empty_last[1])
  width <- most_common(lengths(fields[-1]))
  all(empty_last[-1]) && (empty_last[1] || length(fields[[1]]) == width - 1)
}

drop_empty_last <- function(line) {
  if (line[length(line)] == "") line[-length(line)] else line
}

most_common <- function(counts) {
  as.integer(names(which.max(table(counts))))
}

# The separator among tab, ; and , (in this order of preference, , only with
# the decimal point) that splits the most lines into the same number (two or
# more) of fields, the header row allowed one field fewer.
find_separator <- function(lines, dec, label) {
  best <- NULL
  best_share <- 0
  for (sep in setdiff(c("\t", ";", ","), dec)) {
    counts <- count_fields(lines, sep)
    width <- if (length(counts) > 1) most_common(counts[-1]) else counts[1]
    if (width < 2) next
    fits <- counts == width
    fits[1] <- fits[1] || counts[1] == width - 1
    if (mean(fits) > best_share) {
      best <- sep
      best_share <- mean(fits)
    }
  }
  if (is.null(best)) {
    cli_stop(label, " has a single column: kavri needs two or more variables; ",
             "give the separator of its fields with --sep")
  }
  best
}

# The number of fields of each line, as read.table counts them (0 for a line
# inside a quoted field).
count_fields <- function(lines, sep) {
  connection <- textConnection(lines)
  on.exit(close(connection))
  counts <- utils::count.fields(connection, sep = sep, quote = "\"",
                                comment.char = "", blank.lines.skip = FALSE)
  counts[is.na(counts)] <- 0
  counts
}

# The decimal comma when the separator is not a comma and numbers with a
# comma appear while none with a point do.
find_decimal <- function(rows, sep) {
  if (sep == ",") return(".")
  fields <- unlist(rows)
  comma <- grepl("^[-+]?[0-9]*,[0-9]+([eE][-+]?[0-9]+)?$", fields)
  point <- grepl("^[-+]?[0-9]*\\.[0-9]+([eE][-+]?[0-9]+)?$", fields)
  if (any(comma) && !any(point)) "," else "."
}

# A header row is a first row with fields that are not numbers in columns
# whose fields below (`below`, a matrix of the rows of `width` fields) are
# numbers; a first row with another number of fields than the rows below is
# one too, and so is any first row when no column below holds numbers.
has_header <- function(first, below, width) {
  if (is.null(below)) return(!all(looks_numeric(first) | is_missing(first)))
  if (length(first) != width) return(TRUE)
  kinds <- column_kinds(below)
  numeric_below <- kinds$numeric & kinds$any_number
  if (!any(numeric_below)) return(TRUE)
  any(!(looks_numeric(first) | is_missing(first))[numeric_below])
}

# How the first column is taken: "no" (a variable), "given" (--row-names),
# "header" (the header row has no field for it, as write.table writes, or an
# empty one, as write.csv writes) or "labels" (fields that are not numbers
# beside a numeric column: row labels when they are distinct, which is known
# once the whole input is read).
row_name_column <- function(given, first, body, width) {
  if (isTRUE(given)) return("given")
  if (isFALSE(given) || width < 2 || is.null(body)) return("no")
  if (!is.null(first) && (length(first) == width - 1 ||
                          (length(first) == width && first[1] == ""))) {
    return("header")
  }
  labels <- body[, 1]
  text <- !(looks_numeric(labels) | is_missing(labels))
  if (all(text) && any(column_kinds(body[, -1, drop = FALSE])$numeric)) "labels" else "no"
}

header_names <- function(first, row_names, width, label) {
  names <- if (row_names != "no" && length(first) == width) first[-1] else first
  if (length(names) != width - (row_names != "no")) {
    cli_stop(sprintf("the header row of %s has %d fields, its rows %d%s",
                     label, length(first), width,
                     if (row_names == "no" && length(first) == width - 1) {
                       " (the first may be row labels: leave out --no-row-names)"
                     } else {
                       " (is the separator right? see --sep)"
                     }))
  }
  names
}

describe_layout <- function(layout) {
  separator <- if (layout$sep == "\t") "tab" else sprintf("'%s'", layout$sep)
  header <- if (layout$header) {
    "header row"
  } else if (length(layout$names) > 2) {
    sprintf("no header row: variables V1 to V%d", length(layout$names))
  } else {
    "no header row"
  }
  row_names <- if (layout$row_names != "no") "first column as row labels"
  trailing <- if (layout$trailing) "a separator ending each line"
  paste(c(paste("separator", separator), sprintf("decimal '%s'", layout$dec), header,
          row_names, trailing), collapse = ", ")
}

# The data rows as a data frame of the layout's columns (and the trailing
# empty one, read as text), the row labels read as text. `first_rows`: the
# data rows among the first lines. data.table's fread() reads wide files many
# times faster than read.table() but guesses where the data start on its own
# (a row of another number of fields near the top makes it drop the rows
# above), so it is given only inputs whose first rows are even, and its
# table is taken only when it read without a warning, at least those rows,
# and every variable as numbers. Any other input is read by read.table(),
# whose errors name what is wrong.
read_rows <- function(path, layout, encoding, label, skip, first_rows) {
  columns <- layout$width + layout$trailing
  text_columns <- c(if (layout$row_names != "no") 1L, if (layout$trailing) columns)
  if (length(first_rows) == 0) {
    table <- as.data.frame(lapply(seq_len(columns), function(j) numeric(0)))
    names(table) <- paste0("V", seq_len(columns))
    return(table)
  }
  fast <- if (all(count_fields(first_rows, layout$sep) == columns)) {
    fread_rows(path, layout, skip, columns, text_columns, length(first_rows))
  }
  fast %||% read_table_rows(path, layout, encoding, label, skip, columns, text_columns)
}

read_table_rows <- function(path, layout, encoding, label, skip, columns, text_columns) {
  classes <- rep(NA, columns)
  classes[text_columns] <- "character"
  # A row of another number of fields fails the read, or with a last row cut
  # short only warns: either way the error names the first such line.
  uneven <- function(condition) {
    read_failure(label, uneven_line(path, columns, layout$sep, encoding, skip, label) %||%
                   condition)
  }
  tryCatch(
    withCallingHandlers(
      utils::read.table(path, header = FALSE, sep = layout$sep, dec = layout$dec,
                        quote = "\"", comment.char = "", na.strings = "NA",
                        strip.white = TRUE, skip = skip, colClasses = classes,
                        col.names = paste0("V", seq_len(columns)),
                        check.names = FALSE, stringsAsFactors = FALSE,
                        fileEncoding = encoding, blank.lines.skip = TRUE),
      warning = function(w) {
        # A last line without its newline is read correctly.
        if (grepl("incomplete final line", conditionMessage(w))) {
          invokeRestart("muffleWarning")
        }
      }),
    error = uneven,
    warning = uneven
  )
}

# The rows by fread() when data.table is installed and it reads them as
# read_rows() requires, else NULL. The path is given as `file`, so that it is
# only ever read as a file (fread() runs a text given as `input` that names
# no file as a shell command). fread() drops a UTF-8 byte-order mark itself;
# integers too large for R's integers are read as doubles, as read.table()
# reads them. Its numbers are correctly rounded, where read.table() misses
# the nearest double by one unit in the last place for a few numbers.
fread_rows <- function(path, layout, skip, columns, text_columns, least_rows) {
  if (!requireNamespace("data.table", quietly = TRUE)) return(NULL)
  # A warning is noted, not raised: ending fread() early would leave its
  # native state behind.
  warned <- FALSE
  table <- tryCatch(withCallingHandlers(
    data.table::fread(file = path, header = FALSE, sep = layout$sep, dec = layout$dec,
                      quote = "\"", na.strings = "NA", strip.white = TRUE, skip = skip,
                      colClasses = if (length(text_columns)) list(character = text_columns),
                      col.names = paste0("V", seq_len(columns)), check.names = FALSE,
                      blank.lines.skip = TRUE, fill = FALSE, integer64 = "double",
                      data.table = FALSE, showProgress = FALSE),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }), error = function(e) NULL)
  if (warned || is.null(table) || nrow(table) < least_rows || ncol(table) != columns) {
    return(NULL)
  }
  numbers <- vapply(table[setdiff(seq_len(columns), text_columns)], function(column) {
    is.numeric(column) || (is.logical(column) && all(is.na(column)))
  }, TRUE)
  if (all(numbers)) table
}

# The first line whose number of fields is not `columns`, if there is one, as
# an error that names it by its line number (a comment line as such).
uneven_line <- function(path, columns, sep, encoding, skip, label) {
  connection <- file(path, encoding = encoding)
  on.exit(close(connection))
  counts <- tryCatch(
    suppressWarnings(utils::count.fields(connection, sep = sep, quote = "\"",
                                         comment.char = "", skip = skip,
                                         blank.lines.skip = FALSE)),
    error = function(e) NULL)
  line <- which(counts != columns & counts > 0)[1]
  if (is.null(counts) || is.na(line)) return(NULL)
  number <- skip + line
  if (is_comment(line_of(path, encoding, number))) comment_line_error(label, number)
  simpleError(sprintf("line %d has %d fields, the other rows %d",
                      number, counts[line], columns))
}

line_of <- function(path, encoding, number) {
  connection <- file(path, encoding = encoding)
  on.exit(close(connection))
  readLines(connection, n = number, warn = FALSE)[number]
}

# The variables: the row labels and the trailing empty column dropped, the
# columns named, every column numeric, or an error naming the first value
# that is not a number.
variables_of <- function(table, layout, label) {
  if (layout$trailing) {
    extra <- table[[length(table)]]
    row <- which(!is.na(extra) & extra != "")[1]
    if (!is.na(row)) {
      cli_stop(sprintf("%s ends its lines with a separator, but row %d holds '%s' after it",
                       label, row, extra[row]))
    }
    table <- table[-length(table)]
  }
  if (layout$row_names != "no") {
    labels <- table[[1]]
    table <- table[-1]
    repeated <- anyDuplicated(labels)
    if (layout$row_names == "labels" && repeated > 0) {
      cli_stop(sprintf(paste("the first column of %s holds text, not numbers,",
                             "and is no column of row labels: '%s' stands in rows %d and %d;",
                             "give --row-names to drop it all the same"),
                       label, labels[repeated], match(labels[repeated], labels), repeated))
    }
  }
  names(table) <- layout$names
  for (j in seq_along(table)) {
    column <- table[[j]]
    if (is.logical(column) && all(is.na(column))) table[[j]] <- as.numeric(column)
    if (!is.numeric(table[[j]])) not_numeric(column, layout$names[j], layout, label)
  }
  table
}

not_numeric <- function(column, name, layout, label) {
  text <- as.character(column)
  dec <- layout$dec
  row <- which(!is.na(text) & !is_number(text, dec))[1]
  if (is.na(row)) cli_stop(sprintf("column '%s' of %s is not numeric", name, label))
  other <- if (dec == ".") "," else "."
  hint <- if (is_number(text[row], other) && other != layout$sep) {
    sprintf("; give --dec %s for decimal %s", other, if (other == ",") "commas" else "points")
  } else if (has_thousands_separators(text[row])) {
    sprintf("; numbers with thousands separators are not read: remove them ('%s', not '%s')",
            without_thousands_separators(text[row]), text[row])
  } else if (is_comment(text[row])) {
    "; comment lines (starting with '#') are not read: remove them"
  } else if (row == 1 && !layout$header) {
    "; if the first row names the variables, give --header"
  } else ""
  cli_stop(sprintf("column '%s' of %s is not numeric: row %d holds '%s'%s",
                   name, label, row, text[row], hint))
}
