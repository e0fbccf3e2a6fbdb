# The command line's input: a Matrix Market file (.mtx), or a CSV file or
# standard input, whose layout is found from its first lines unless given: the field separator (, ; or tab),
# the decimal mark, whether the first row is a header, whether the first
# column holds row labels, and whether every line ends with a separator (an
# empty last column, dropped). The whole input is then read by that layout.

# The data frame of the variables of the input `path` ("-": standard input),
# by the layout options `given`; `say` prints a status line.
read_input <- function(path, given, say) {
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
  encoding <- if (starts_with_bom(path)) "UTF-8-BOM" else ""
  sample <- first_lines(path, encoding, label)
  if (length(sample$lines) == 0) cli_stop(label, " is empty")
  layout <- input_layout(sample$lines, given, label)
  say("reading ", shown, " (", describe_layout(layout), ") ...")
  table <- read_rows(path, layout, encoding, label,
                     skip = if (layout$header) sample$first else 0,
                     rows = length(sample$lines) - layout$header)
  variables_of(table, layout, label)
}

# A Matrix Market file (.mtx): a sparse matrix, observations in rows, its
# variables named V1, V2, ...
read_matrix_market <- function(path, say) {
  require_readable(path, "input")
  say("reading ", path, " (Matrix Market) ...")
  data <- tryCatch(as_kavri_data(Matrix::readMM(path)), error = function(e) {
    read_failure(sprintf("input file '%s'", path), e)
  })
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

starts_with_bom <- function(path) {
  identical(readBin(path, "raw", 3), as.raw(c(0xef, 0xbb, 0xbf)))
}

# The non-blank lines among the first 30 (few, since a line of a wide file
# is long), and the line number of the first.
first_lines <- function(path, encoding, label) {
  connection <- file(path, encoding = encoding)
  on.exit(close(connection))
  lines <- tryCatch(readLines(connection, n = 30, warn = FALSE),
                    error = function(e) read_failure(label, e),
                    warning = function(w) read_failure(label, w))
  filled <- which(!grepl("^[[:space:]]*$", lines))
  list(lines = lines[filled], first = filled[1])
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

# Numbers with either decimal mark: what tells a header row or a column of
# labels from numbers, whatever the decimal mark.
looks_numeric <- function(fields) is_number(fields, ".") | is_number(fields, ",")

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
# one not counted) and the variables' names.
input_layout <- function(lines, given, label) {
  sep <- given$sep %||% find_separator(lines, given$dec, label)
  fields <- split_fields(lines, sep)
  trailing <- ends_with_separator(fields)
  if (trailing) fields <- lapply(fields, drop_empty_last)
  rows <- fields[-1]
  width <- if (length(rows)) most_common(lengths(rows)) else length(fields[[1]])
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
# empty one, read as text), the row labels read as text. `rows`: the data rows
# of the first lines, to tell an input with none.
read_rows <- function(path, layout, encoding, label, skip, rows) {
  columns <- layout$width + layout$trailing
  classes <- rep(NA, columns)
  if (layout$row_names != "no") classes[1] <- "character"
  if (layout$trailing) classes[columns] <- "character"
  if (rows == 0) {
    table <- as.data.frame(lapply(seq_len(columns), function(j) numeric(0)))
    names(table) <- paste0("V", seq_len(columns))
    return(table)
  }
  # A row of another number of fields fails the read, or with a last row cut
  # short only warns: either way the error names the first such line.
  uneven <- function(condition) {
    read_failure(label, uneven_line(path, columns, layout$sep, encoding, skip) %||%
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

# The first line whose number of fields is not `columns`, if there is one, as
# an error that names it by its line number.
uneven_line <- function(path, columns, sep, encoding, skip) {
  connection <- file(path, encoding = encoding)
  on.exit(close(connection))
  counts <- tryCatch(
    suppressWarnings(utils::count.fields(connection, sep = sep, quote = "\"",
                                         comment.char = "", skip = skip,
                                         blank.lines.skip = FALSE)),
    error = function(e) NULL)
  line <- which(counts != columns & counts > 0)[1]
  if (is.null(counts) || is.na(line)) return(NULL)
  simpleError(sprintf("line %d has %d fields, the other rows %d",
                      skip + line, counts[line], columns))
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
  hint <- if (is_number(text[row], other)) {
    sprintf("; give --dec %s for decimal %s", other, if (other == ",") "commas" else "points")
  } else if (row == 1 && !layout$header) {
    "; if the first row names the variables, give --header"
  } else ""
  cli_stop(sprintf("column '%s' of %s is not numeric: row %d holds '%s'%s",
                   name, label, row, text[row], hint))
}
