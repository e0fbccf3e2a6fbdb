// The column store (column_store.cpp): Gram columns that the workers of a
// future plan share through files, so that a column is computed once
// rather than by every worker whose nodes read it.
//
// A store is a directory that the calling R process creates and removes;
// it holds one file per share of the nodes. In a first pass each worker
// computes the Gram columns of its own share's nodes and writes them to its
// share's file (under a temporary name, renamed when complete, so that a
// reader never meets half a file). In the selection pass block mode's cache
// reads from those files the columns it lacks (blocks.cpp).
//
// A file is a header of 64 bytes and then the columns first .. last - 1 of
// the Gram matrix, in order, p doubles each in the machine's byte order:
//   0  "KAVRIGC1"           8  byte-order mark 0x01020304 (uint32)
//   12 n   16 p   20 first   24 last (int32, 0-based, last excluded)
//   28 the native kernel's build (int32: 0 portable, 1 AVX2 + FMA)
//   32 the run's identifier (32 bytes, zero padded)
// A reader uses a file only when its header names its own n, p, share,
// kernel build and run, and its size is the header's and its columns':
// a stale, foreign or truncated file is never read as columns.
#ifndef KAVRI_COLUMN_STORE_H
#define KAVRI_COLUMN_STORE_H

#include "settings_fields.h"

#include <RcppArmadillo.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

// One file of a store: the Gram columns first .. last - 1 (0-based).
struct store_file {
    std::string path;
    int first = 0;
    int last = 0;
};

// The files of one call's store and the run they belong to; no files
// when the call has no store.
struct store_plan {
    std::string run;
    std::vector<store_file> files;
};

// The field "store" of the engine's settings: NULL for no store, else
// list(run, paths, first, last), the shares' bounds 1-based and inclusive
// as R gives them, each file's first at most its last (its last within the
// variables is checked once they are known, require_settings_fit).
store_plan read_store_plan(const settings_fields& settings);

// The columns of a store for one call on n x p standardised data, read on
// up to `threads` threads at once (each reads through streams of its own).
// The files are checked when the store is made, on the R thread; a file
// missing or unfit is left out, and its columns are not held.
class column_store {
public:
    column_store(const store_plan& plan, int n, int p, int threads);

    // Some usable file holds column k.
    bool holds(int k) const { return file_of_[k] >= 0; }

    // Reads column k (held) into out[0 .. p - 1] on reading thread `reader`;
    // false when the read fails (out then holds no column).
    bool read(int k, double* out, int reader);

private:
    std::vector<store_file> files_;  // the usable ones
    std::vector<int> file_of_;       // per column, its file or -1
    int p_;
    // Per reading thread, its stream on each file, opened on first use.
    std::vector<std::vector<std::unique_ptr<std::ifstream>>> streams_;
};

// Entry point of the first pass (registration.cpp): writes the Gram
// columns of the standardised data z (a double matrix) for the share of
// settings list(path, run, first, last, threads, batch_columns) to the file
// `path`, batch_columns columns at a time on `threads` threads. Returns
// list(columns_computed, stored): stored is FALSE when the file could not
// be written (no such directory on this machine, a full disk); nothing is
// then left at `path`.
RcppExport SEXP _kavri_store_columns_cpp(SEXP z, SEXP settings);

#endif
