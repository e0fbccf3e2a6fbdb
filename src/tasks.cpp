// Tasks on worker threads, watched from the R thread: interrupts and
// progress.
#include "tasks.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_suspended
#include <cli/progress.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace {

// How often the R thread looks for an interrupt and moves the progress bar.
const std::chrono::milliseconds poll_interval(100);

// State shared by the workers of one run_tasks() call.
struct task_queue {
    explicit task_queue(std::size_t count) : count(count) {}

    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};

    std::mutex mutex;  // guards running and error
    std::condition_variable finished;
    int running = 0;
    std::exception_ptr error;

    // Keeps the first exception of any worker and stops the hand-out.
    void fail(std::exception_ptr e) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!error) error = e;
        stop = true;
    }
};

void work(task_queue& queue, const task_body& task, int worker) {
    try {
        while (!queue.stop.load(std::memory_order_relaxed)) {
            const std::size_t t = queue.next.fetch_add(1);
            if (t >= queue.count) break;
            task(worker, t, queue.stop);
            queue.done.fetch_add(1, std::memory_order_relaxed);
        }
    } catch (...) {
        queue.fail(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(queue.mutex);
    --queue.running;
    queue.finished.notify_all();
}

// The worker threads of one call; on every way out, an interrupt or an
// error on the R thread included, they are told to stop and joined, so that
// none outlives the storage it works on.
struct worker_team {
    // Room for every thread up front, so that recording a started thread
    // cannot fail and leave it unjoined.
    worker_team(task_queue& queue, int size) : queue(queue) {
        threads.reserve(size);
    }
    ~worker_team() {
        queue.stop = true;
        for (std::thread& t : threads) t.join();
    }

    // std::thread's constructor throws std::system_error when the system
    // cannot start another thread.
    void start(const task_body& task, int worker) {
        {
            std::lock_guard<std::mutex> lock(queue.mutex);
            ++queue.running;
        }
        try {
            threads.emplace_back(work, std::ref(queue), std::cref(task),
                                 worker);
        } catch (...) {
            std::lock_guard<std::mutex> lock(queue.mutex);
            --queue.running;
            throw;
        }
    }

    task_queue& queue;
    std::vector<std::thread> threads;
};

// Raises Rcpp's interrupt exception when the user has pressed Ctrl-C; the
// entry point hands the interrupt on to R once the threads have joined.
void check_interrupt() { Rcpp::checkUserInterrupt(); }

void run_on_calling_thread(task_queue& queue, const task_body& task,
                           progress_bar& progress) {
    auto last_poll = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < queue.count; ++t) {
        task(0, t, queue.stop);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll >= poll_interval) {
            last_poll = now;
            check_interrupt();
            progress.set(static_cast<double>(t + 1));
        }
    }
}

}  // namespace

std::size_t tasks_for(int items, int per_task) {
    return (static_cast<std::size_t>(items) + per_task - 1) / per_task;
}

void run_tasks(std::size_t count, int threads, const task_body& task,
               progress_bar& progress) {
    task_queue queue(count);
    if (threads <= 0) {
        run_on_calling_thread(queue, task, progress);
        return;
    }
    {
        worker_team team(queue, threads);
        for (int worker = 0; worker < threads; ++worker) {
            team.start(task, worker);
        }
        std::unique_lock<std::mutex> lock(queue.mutex);
        while (queue.running > 0) {
            queue.finished.wait_for(lock, poll_interval);
            lock.unlock();
            check_interrupt();
            progress.set(static_cast<double>(queue.done.load()));
            lock.lock();
        }
    }
    if (queue.error) std::rethrow_exception(queue.error);
}

// ---- Progress bar ----------------------------------------------------------
// cli's C interface runs cli's R code, which may signal an R error; each call
// runs under unwind protection so that such an error travels as a C++
// exception through the frames that hold threads and storage.
//
// An interrupt never lands inside that R code: R's evaluator takes a pending
// interrupt wherever it polls, and one taken halfway through cli's update
// would leave the bar's R state half-changed (a status line registered but
// not recorded in the bar, a bar created but not yet returned), so that
// ending it afterwards fails inside cli or leaves it behind. Interrupts are
// therefore held back while cli runs, as R's graphics devices do, and stay
// pending for the next poll of run_tasks(), after the bar's update is whole.
// (R still lets an interrupt into a wait for input or time, such as
// Sys.sleep(); cli's updates do not wait.)
// A bar whose update was cut short all the same (an R error inside cli) is
// released without another call to cli.

namespace {

// Runs cli's call `body` with R's interrupts held back and under unwind
// protection; returns what body returns.
template <typename Body>
SEXP call_cli(Body body) {
    struct interrupts_held {
        const Rboolean before = R_interrupts_suspended;
        interrupts_held() { R_interrupts_suspended = TRUE; }
        ~interrupts_held() { R_interrupts_suspended = before; }
    } held;
    return Rcpp::unwindProtect(body);
}

}  // namespace

progress_bar::~progress_bar() {
    // On an error path: end the bar quietly; an error from cli here has no
    // caller to go to.
    try {
        finish();
    } catch (...) {
    }
}

void progress_bar::start(const char* stage, double total) {
    if (!enabled_) return;
    finish();
    bar_ = call_cli([&]() {
        SEXP config = PROTECT(Rf_allocVector(VECSXP, 1));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 1));
        SET_VECTOR_ELT(config, 0, Rf_mkString(stage));
        SET_STRING_ELT(names, 0, Rf_mkChar("name"));
        Rf_setAttrib(config, R_NamesSymbol, names);
        SEXP bar = cli_progress_bar(total, config);
        UNPROTECT(2);
        return bar;
    });
    R_PreserveObject(bar_);
}

void progress_bar::set(double done) {
    if (bar_ == R_NilValue) return;
    try {
        call_cli([&]() {
            cli_progress_set(bar_, done);
            return R_NilValue;
        });
    } catch (...) {
        abandon();
        throw;
    }
}

void progress_bar::finish() {
    if (bar_ == R_NilValue) return;
    SEXP bar = bar_;
    bar_ = R_NilValue;
    try {
        call_cli([&]() {
            cli_progress_done(bar);
            return R_NilValue;
        });
    } catch (...) {
        R_ReleaseObject(bar);
        throw;
    }
    R_ReleaseObject(bar);
}

void progress_bar::abandon() {
    R_ReleaseObject(bar_);
    bar_ = R_NilValue;
}
