# The command line's files besides the input: the paths checked before any
# work, the edge list and the drawing written whole or not at all, and the
# groups that colour the drawing.

require_readable <- function(path, what) {
  if (!file.exists(path)) {
    cli_stop(sprintf("cannot read %s file '%s': no such file", what, path))
  }
  if (dir.exists(path)) {
    cli_stop(sprintf("cannot read %s file '%s': it is a directory", what, path))
  }
}

# The files to write, checked before any work: each in a writable directory,
# none a directory, and no file named twice among the files read and written.
# Standard input ("-") is no file.
check_paths <- function(given, written) {
  read <- list(input = given$input, groups = given$groups)
  files <- c(read[!vapply(read, function(path) is.null(path) || path == "-", TRUE)],
             written)
  where <- normalizePath(unlist(files), mustWork = FALSE)
  repeated <- duplicated(where)
  if (any(repeated)) {
    first <- match(where[repeated][1], where)
    usage_error(sprintf("--%s and --%s name the same file '%s'", names(files)[first],
                        names(files)[repeated][1], files[[first]]))
  }
  for (name in names(written)) {
    path <- written[[name]]
    directory <- dirname(path)
    if (dir.exists(path)) {
      cli_stop(sprintf("cannot write '%s' (--%s): it is a directory", path, name))
    }
    if (!dir.exists(directory) || file.access(directory, 2) != 0) {
      cli_stop(sprintf("cannot write '%s' (--%s): no writable directory '%s'", path,
                       name, directory))
    }
  }
  if (is_graphml(written$output)) {
    require_suggested("igraph", sprintf("writing GraphML (--output %s)", written$output))
  }
  if (!is.null(written$png) && !isTRUE(capabilities("png"))) {
    cli_stop("this R cannot draw PNG files (capabilities('png') is FALSE): leave out --png")
  }
}

# Writes the file `path` by write(file) into a new file beside it, renamed
# into place once complete: a write that fails (an error, or with `warnings`
# a warning, as a full disk gives) leaves neither a partial file nor the
# temporary one, and ends in a one-line error.
write_in_place <- function(path, write, warnings = TRUE) {
  extension <- regmatches(basename(path), regexpr("\\.[^.]+$", basename(path)))
  temporary <- tempfile(".kavri-", tmpdir = dirname(path),
                        fileext = if (length(extension)) extension else "")
  # Whatever ends the write, an interrupt too, the temporary file goes.
  on.exit(unlink(temporary))
  problem <- tryCatch({
    if (warnings) {
      withCallingHandlers(write(temporary), warning = function(w) stop(w))
    } else {
      write(temporary)
    }
    NULL
  }, error = function(e) e)
  if (is.null(problem) && !file.rename(temporary, path)) {
    problem <- simpleError("the finished file could not be moved into place")
  }
  if (!is.null(problem)) {
    cli_stop(sprintf("cannot write '%s': %s", path, conditionMessage(problem)))
  }
}

# The network as GraphML when `path` ends in .graphml, with the groups as a
# node attribute, else as the edge list CSV.
write_network <- function(fit, path, groups) {
  if (is_graphml(path)) {
    write_in_place(path, function(file) write_graphml(fit, file, groups = groups))
  } else {
    write_edges(fit, path)
  }
}

is_graphml <- function(path) grepl("\\.graphml$", path, ignore.case = TRUE)

write_edges <- function(fit, path) {
  write_in_place(path, function(file) {
    # With candidates the selections run regulator -> target.
    edges <- edge_list(fit, directed = !is.null(fit$settings$candidates))
    utils::write.csv(edges, file, row.names = FALSE)
  })
}

# The drawing's own warnings are not failures; the device's when it writes
# the file are. The device is closed whatever ends the drawing (an error, an
# interrupt).
draw_png <- function(fit, path, groups, size) {
  write_in_place(path, warnings = FALSE, function(file) {
    grDevices::png(file, width = size, height = size, res = 200)
    device <- grDevices::dev.cur()
    drawn <- FALSE
    on.exit(if (!drawn) grDevices::dev.off(device))
    graphics::plot(fit, groups = groups)
    drawn <- TRUE
    withCallingHandlers(grDevices::dev.off(device),
                        warning = function(w) stop(w))
  })
}

# Group of every variable from a CSV of (variable, group) rows.
read_groups <- function(path, variables) {
  require_readable(path, "groups")
  encoding <- text_encoding(path, sprintf("groups file '%s'", path))
  table <- tryCatch(
    utils::read.csv(path, colClasses = "character", check.names = FALSE,
                    fileEncoding = encoding),
    error = function(e) {
      cli_stop(sprintf("cannot read groups file '%s': %s", path, conditionMessage(e)))
    }
  )
  if (ncol(table) < 2) {
    cli_stop(sprintf("groups file '%s' needs two columns: variable, group", path))
  }
  groups <- stats::setNames(table[[2]], table[[1]])
  missing <- setdiff(variables, names(groups))
  if (length(missing) > 0) {
    cli_stop(sprintf("groups file '%s' has no group for '%s'", path, missing[[1]]))
  }
  groups[variables]
}
