#pragma once

#include <QSemaphore>
#include <QThreadPool>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Tasks handed to a thread pool, each run once: by a thread of the pool, or by the thread that waits for them where
// no thread has begun it, so that a pool that cannot start a thread (a process without room for another stack)
// still gets them all done, on the waiting thread. What a task throws is thrown again to the waiting thread, as if
// it had run there.
class ParallelTasks {
public:
    ParallelTasks() = default;
    ParallelTasks(const ParallelTasks &) = delete;
    ParallelTasks &operator=(const ParallelTasks &) = delete;
    ~ParallelTasks()
    {
        // Whatever a task threw is already on its way out by another exception, or was never waited for.
        try {
            wait();
        } catch (...) {
        }
    }

    // Starts `tasks` on `pool`'s threads, after waiting for those started before.
    void start(QThreadPool &pool, std::vector<std::function<void()>> tasks)
    {
        wait();
        shared = std::make_shared<Shared>();
        shared->tasks = std::move(tasks);
        shared->begun = std::make_unique<std::atomic<bool>[]>(shared->tasks.size());
        for (std::size_t i = 0; i < shared->tasks.size(); ++i) {
            shared->begun[i] = false;
            pool.start([held = shared, i] { held->run(i); });
        }
    }

    // Runs the tasks that no thread has begun, and returns once every task has run; throws what the first task
    // that threw threw.
    void wait()
    {
        if (!shared)
            return;
        for (std::size_t i = 0; i < shared->tasks.size(); ++i)
            shared->run(i);
        shared->done.acquire(int(shared->tasks.size()));
        const std::exception_ptr thrown = shared->thrown;
        shared.reset();
        if (thrown)
            std::rethrow_exception(thrown);
    }

private:
    // Held by every thread a task went to, which may find it run by the time it starts.
    struct Shared {
        std::vector<std::function<void()>> tasks;
        std::unique_ptr<std::atomic<bool>[]> begun;
        QSemaphore done;
        std::mutex thrown_lock;
        std::exception_ptr thrown;

        void run(std::size_t i)
        {
            if (begun[i].exchange(true))
                return;
            try {
                tasks[i]();
            } catch (...) {
                const std::lock_guard<std::mutex> lock(thrown_lock);
                if (!thrown)
                    thrown = std::current_exception();
            }
            done.release();
        }
    };
    std::shared_ptr<Shared> shared;
};
