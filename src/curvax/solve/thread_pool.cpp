/*
 * Hands out task indices one by one under a single mutex, to the workers and to the thread that
 * calls Run alike. Run publishes a task and its counters, wakes the workers, takes indices itself,
 * then waits until as many tasks have finished as were posted. The counters describe one Run at a
 * time, so the next may start only after the last has returned.
 */
#include "solve/thread_pool.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

namespace curvax::solve {

ThreadPool::ThreadPool(unsigned threads) {
    // hardware_concurrency may give 0, which becomes 1; a machine reporting 128 gets 64 threads.
    if (threads == 0) threads = std::max(1u, std::min(64u, std::thread::hardware_concurrency()));
    // A system that refuses more threads (a memory limit, a process limit) gets the work done
    // with the ones it gave.
    try {
        // Starts at 1 because the thread calling Run counts as one.
        for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

bool ThreadPool::TakeAndRun() {
    std::size_t index;
    const std::function<void(std::size_t)>* task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!task_ || next_ >= total_) return false;
        // Index and task pointer are read under one lock, so a worker lingering from an earlier
        // Run still gets a matching pair.
        index = next_++;
        task = task_;
    }
    std::exception_ptr failure;
    try {
        (*task)(index);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure && !failure_) failure_ = failure;
        // A failed task counts as finished too, otherwise the wait in Run would never end.
        if (++finished_ == total_) done_.notify_all();
    }
    return true;
}

void ThreadPool::Work() {
    std::size_t seen = 0;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || (generation_ != seen && task_ && next_ < total_); });
            if (stop_) return;
            seen = generation_;
        }
        while (TakeAndRun()) {
        }
    }
}

void ThreadPool::Run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    if (tasks == 0) return;
    if (tasks == 1 || workers_.empty()) {
        for (std::size_t i = 0; i < tasks; ++i) task(i);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        task_ = &task;
        next_ = 0;
        total_ = tasks;
        finished_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    while (TakeAndRun()) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return finished_ == total_; });
    task_ = nullptr;
    // A task that failed (out of memory, say) fails the whole run, in the caller's thread.
    if (std::exception_ptr failure = std::exchange(failure_, nullptr)) std::rethrow_exception(failure);
}

ThreadPool& SharedThreadPool() {
    static ThreadPool pool([] {
        const char* env = std::getenv("CURVAX_THREADS");
        // Unset, non-numeric, negative or above 256 all become 0, the default size.
        long n = env ? std::strtol(env, nullptr, 10) : 0;
        return static_cast<unsigned>(n > 0 && n <= 256 ? n : 0);
    }());
    return pool;
}

}  // namespace curvax::solve
