// The column store: Gram columns shared by the workers of a future plan
// through files (see column_store.h for the layout of a file). Plain C++
// streams with 64-bit offsets (std::streamoff), so that files beyond 2 GB
// work wherever the standard library does.
#include "column_store.h"

#include "blocks.h"
#include "gram.h"
#include "sizes.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

const char store_magic[8] = {'K', 'A', 'V', 'R', 'I', 'G', 'C', '1'};
const std::uint32_t byte_order_mark = 0x01020304;
const std::size_t header_bytes = 64;
const std::size_t run_bytes = 32;

// Columns per batch of the first pass at most: enough for an efficient
// batched product, few enough that the batch's memory stays small beside
// the budget.
const int largest_batch = 256;

// The header of the file of the share first .. last - 1 of a run on n x p
// data, by this process's build of the native kernel.
std::vector<char> share_header(int n, int p, int first, int last,
                               const std::string& run) {
    std::vector<char> header(header_bytes, 0);
    const std::int32_t fields[] = {
        n, p, first, last,
        std::strcmp(native_gram_kernel_name(), "portable") == 0 ? 0 : 1};
    std::memcpy(header.data(), store_magic, sizeof store_magic);
    std::memcpy(header.data() + 8, &byte_order_mark, sizeof byte_order_mark);
    std::memcpy(header.data() + 12, fields, sizeof fields);
    std::memcpy(header.data() + 32, run.data(), run.size());
    return header;
}

std::streamoff column_offset(int k, const store_file& file, int p) {
    return static_cast<std::streamoff>(header_bytes) +
           static_cast<std::streamoff>(k - file.first) * p *
               static_cast<std::streamoff>(sizeof(double));
}

// The file holds what its header promises for this run: the header is the
// one this process would write, and the size is the header's and the
// columns'.
bool file_fits(const store_file& file, const std::vector<char>& expected,
               int p) {
    std::ifstream in(file.path, std::ios::binary);
    if (!in) return false;
    std::vector<char> header(header_bytes);
    if (!in.read(header.data(), header_bytes) || header != expected) {
        return false;
    }
    in.seekg(0, std::ios::end);
    return in && in.tellg() == column_offset(file.last, file, p);
}

// Removes the file at `path` when it goes out of scope, unless kept: a
// first pass that fails, or is interrupted, leaves no partial file behind.
class partial_file {
public:
    explicit partial_file(std::string path) : path_(std::move(path)) {}
    ~partial_file() {
        if (!kept_) std::remove(path_.c_str());
    }
    partial_file(const partial_file&) = delete;
    partial_file& operator=(const partial_file&) = delete;
    const std::string& path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// Writes the columns first .. last - 1 of z to `path` by way of a
// temporary file, batch columns at a time; false when a write fails.
bool write_share(const arma::mat& z, const store_file& share,
                 const std::string& run, int threads, int batch) {
    const int p = static_cast<int>(z.n_cols);
    partial_file part(share.path + ".part");
    {
        std::ofstream out(part.path(), std::ios::binary | std::ios::trunc);
        const std::vector<char> header = share_header(
            static_cast<int>(z.n_rows), p, share.first, share.last, run);
        if (!out.write(header.data(), header_bytes)) return false;
        std::vector<double> columns(static_cast<std::size_t>(p) * batch);
        std::vector<gram_scratch> scratch(std::max(threads, 1));
        for (int first = share.first; first < share.last; first += batch) {
            const int count = std::min(batch, share.last - first);
            std::vector<int> cols(count);
            std::vector<double*> targets(count);
            for (int c = 0; c < count; ++c) {
                cols[c] = first + c;
                targets[c] = columns.data() + static_cast<std::size_t>(c) * p;
            }
            compute_gram_columns(z, cols, targets, threads, scratch);
            const std::streamsize bytes = static_cast<std::streamsize>(count) *
                                          p * sizeof(double);
            if (!out.write(reinterpret_cast<const char*>(columns.data()),
                           bytes)) {
                return false;
            }
        }
        out.close();
        if (out.fail()) return false;
    }
    if (std::rename(part.path().c_str(), share.path.c_str()) != 0) return false;
    part.keep();
    return true;
}

// A run's identifier, which a file's header holds in 32 bytes.
std::string read_run(const settings_fields& f, const char* name) {
    const std::string run = f.text(name);
    if (run.size() > run_bytes) {
        f.refuse(name, "must have at most 32 characters");
    }
    return run;
}

// The share of the first pass's settings, 0-based with the last excluded.
store_file share_of_settings(const settings_fields& f, int p) {
    store_file share;
    share.path = f.text("path");
    share.first = f.whole("first", 1, INT_MAX) - 1;
    share.last = f.whole("last", share.first + 1, INT_MAX);
    if (share.last > p) {
        refuse_setting("last", "must be at most the " + std::to_string(p) +
                                   " columns of z");
    }
    return share;
}

}  // namespace

store_plan read_store_plan(const settings_fields& settings) {
    store_plan plan;
    if (settings.is_null("store")) return plan;
    const settings_fields store(settings.field("store"), "store");
    plan.run = read_run(store, "run");
    const auto paths = store.texts("paths");
    const auto first = store.indices("first", false);
    const auto last = store.indices("last", false);
    if (paths.empty() || first.size() != paths.size() ||
        last.size() != paths.size()) {
        refuse_setting("store", "needs the bounds of each of its files");
    }
    for (std::size_t f = 0; f < paths.size(); ++f) {
        if (first[f] > last[f]) {
            store.refuse("first", "must be at most store$last");
        }
        plan.files.push_back({paths[f], first[f], last[f] + 1});
    }
    return plan;
}

column_store::column_store(const store_plan& plan, int n, int p, int threads)
    : file_of_(p, -1), p_(p), streams_(std::max(threads, 1)) {
    for (const store_file& file : plan.files) {
        const std::vector<char> header =
            share_header(n, p, file.first, file.last, plan.run);
        if (!file_fits(file, header, p)) continue;
        const int index = static_cast<int>(files_.size());
        files_.push_back(file);
        for (int k = file.first; k < file.last; ++k) file_of_[k] = index;
    }
    for (auto& streams : streams_) streams.resize(files_.size());
}

bool column_store::read(int k, double* out, int reader) {
    const int f = file_of_[k];
    std::unique_ptr<std::ifstream>& in = streams_[reader][f];
    if (!in) in.reset(new std::ifstream(files_[f].path, std::ios::binary));
    in->clear();
    const std::streamsize bytes =
        static_cast<std::streamsize>(p_) * sizeof(double);
    return in->seekg(column_offset(k, files_[f], p_)) &&
           in->read(reinterpret_cast<char*>(out), bytes) &&
           in->gcount() == bytes;
}

RcppExport SEXP _kavri_store_columns_cpp(SEXP z, SEXP settings) {
    BEGIN_RCPP
    if (TYPEOF(z) != REALSXP || !Rf_isMatrix(z)) {
        throw std::invalid_argument("z must be a double matrix");
    }
    const int n = Rf_nrows(z);
    const int p = Rf_ncols(z);
    require_indexable(n, p);
    const settings_fields s(settings);
    const store_file share = share_of_settings(s, p);
    const std::string run = read_run(s, "run");
    const int threads = s.whole("threads", 1, 1024);
    const int batch = std::min({s.whole("batch_columns", 1, INT_MAX),
                                largest_batch, share.last - share.first});
    // The batch's Gram columns, p doubles each.
    require_indexable(p, batch);
    const arma::mat view(REAL(z), n, p, false, true);
    const bool stored = write_share(view, share, run, threads, batch);
    return Rcpp::List::create(
        Rcpp::Named("columns_computed") =
            static_cast<double>(share.last - share.first),
        Rcpp::Named("stored") = stored);
    END_RCPP
}
