// Candidate regulators (candidates.cpp): every node selects among a given
// set of candidate variables only, never itself. The engine then holds the
// Gram columns of the candidates alone, |rows| x m for the m candidates
// instead of p x p, and runs each node's pipeline (node_pipeline.h) on a
// problem of its own: the candidates, in column order, and the node itself,
// placed among them when it is a candidate and after them when it is not.
// Every node procedure, criterion and fit is the unchanged one, on that
// problem; the node's columns are assembled from the candidates' columns as
// it reads them (a column_assembler, selection.h).
#ifndef KAVRI_CANDIDATES_H
#define KAVRI_CANDIDATES_H

#include "blocks.h"
#include "node_pipeline.h"
#include "tasks.h"

#include <vector>

// The selections of the nodes of `b` among `candidates` (0-based, ascending,
// distinct). With `given` null the candidates' Gram columns are computed:
// by `columns` when given (sparse columns, whose data the engine does not
// hold as d.z), else from the standardised data d.z by the native kernel
// (entries with the bits of the whole matrix's), in the rows of the
// candidates and of the nodes only (the whole matrix by its symmetric tiles
// when every variable is a candidate); else they are read in place from the
// Gram matrix `given`. The reports name variables by their columns, as
// without candidates.
block_outcome candidate_selection_stage(const node_data& d,
                                        const arma::mat* given,
                                        const std::vector<int>& candidates,
                                        const criterion_settings& s,
                                        const block_settings& b,
                                        progress_bar& progress,
                                        gram_column_source* columns = nullptr);

#endif
