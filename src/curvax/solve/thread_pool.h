// A fixed set of worker threads for evaluating the model over many cases at once. Work comes as
// a number of independent tasks; the caller takes part and returns when all are done, rethrowing
// the first exception a task threw once every task has ended. Which thread runs a task never
// changes a result: callers combine per-task results in task order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace curvax::solve {

class ThreadPool {
public:
    // threads = 0: one per core.
    explicit ThreadPool(unsigned threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }
    void Run(std::size_t tasks, const std::function<void(std::size_t)>& task);

private:
    void Work();
    bool TakeAndRun();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t next_ = 0, total_ = 0, finished_ = 0;
    std::size_t generation_ = 0;
    bool stop_ = false;
    std::exception_ptr failure_;  // the first task's exception of the current Run
};

// The process-wide pool, created on first use.
ThreadPool& SharedThreadPool();

}  // namespace curvax::solve
