// Tasks on worker threads, watched from the R thread (tasks.cpp).
//
// The promise every task body keeps: a worker thread never calls into R.
// It allocates no R object, raises no R error or warning (none of Rf_pf,
// Rf_error, Rf_warning, Rprintf, R_CheckUserInterrupt), and calls neither
// BLAS nor LAPACK, which R links to a library of the user's choosing (R's
// own LAPACK reports argument errors through R's error()). What a task may
// call: plain C++ and the standard library (std::vector and Armadillo
// objects allocate with the C++ heap; a failed allocation throws
// std::bad_alloc, which the queue carries to the R thread), Armadillo's
// element access and element-wise expressions (no BLAS below 33 elements
// and none in element-wise code; Armadillo prints nothing before it
// throws unless ARMA_PRINT_EXCEPTIONS is defined, which kavri never does),
// the native Gram kernel (gram.h), the package's own Cholesky solves
// (cholesky.h) and F tail (f_tail.h). The node pipeline (node_pipeline.h)
// lists what it calls against this promise.
//
// Each task reads memory that the R thread located beforehand (no R API
// call to find it) and writes to disjoint slots of storage owned by the
// call. Everything that talks to R -- progress, interrupts, the results --
// runs on the R thread.
#ifndef KAVRI_TASKS_H
#define KAVRI_TASKS_H

#include <RcppArmadillo.h>

#include <atomic>
#include <cstddef>
#include <functional>

// A progress bar on R's console for one stage of a call, shown only when
// the stage lasts a few seconds. Used on the R thread only.
class progress_bar {
public:
    explicit progress_bar(bool enabled) : enabled_(enabled) {}
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // Starts a bar of `total` units named `stage`, ending the previous one.
    void start(const char* stage, double total);
    void set(double done);
    void finish();

private:
    // Lets go of a bar whose update failed inside cli, without calling cli.
    void abandon();


    bool enabled_;
    SEXP bar_ = R_NilValue;  // preserved while active
};

// task(worker, t, stop) for one task t; worker is the index of the thread
// (0 .. threads - 1) that runs it, for per-thread working storage. A long
// task may watch `stop` and return early: the call is then abandoned.
typedef std::function<void(int worker, std::size_t task,
                           const std::atomic<bool>& stop)>
    task_body;

// Runs tasks 0 .. count - 1 on `threads` worker threads, handed out in
// increasing order; with threads = 0 they run on the calling thread itself
// (for a BLAS that threads itself). The calling (R) thread polls for a user
// interrupt about ten times a second and moves the progress bar. After an
// interrupt, or an exception in any task, no further task starts; the
// workers are joined before the interrupt or the first exception leaves.
void run_tasks(std::size_t count, int threads, const task_body& task,
               progress_bar& progress);

// Tasks of at most per_task items that cover `items` items.
std::size_t tasks_for(int items, int per_task);

// The threads of a call as asked for, within 1 .. 1024: the R layer keeps
// to that range, and a value beyond it from elsewhere must not start
// threads until the system refuses.
inline int bounded_threads(int requested) {
    return requested < 1 ? 1 : (requested > 1024 ? 1024 : requested);
}

#endif
