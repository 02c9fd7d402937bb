/*
 * Checks that ParallelTasks runs its tasks once, falls back on the waiting thread when the pool is
 * busy, and hands a task's exception to that thread. Closures are moved into start(), and what
 * they wrote through captured references is read only after wait() has returned or thrown.
 */
#include "log/parallel_tasks.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <stdexcept>
#include <vector>

class TestParallelTasks : public QObject {
    Q_OBJECT
private slots:
    void each_task_runs_once();
    void a_pool_without_a_free_thread_leaves_them_to_the_waiter();
    void what_a_task_throws_reaches_the_waiter();
};

void TestParallelTasks::each_task_runs_once()
{
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    for (int round = 0; round < 50; ++round) {
        // Sized at once: atomics cannot be moved, and the tasks hold references to the elements.
        std::vector<std::atomic<int>> runs(64);
        std::vector<std::function<void()>> tasks;
        for (std::atomic<int> &count : runs)
            tasks.push_back([&count] { ++count; });
        ParallelTasks working;
        working.start(pool, std::move(tasks));
        working.wait();
        for (const std::atomic<int> &count : runs)
            QCOMPARE(count.load(), 1);
    }
}

void TestParallelTasks::a_pool_without_a_free_thread_leaves_them_to_the_waiter()
{
    // The pool's one thread is held until the tasks are done: only the waiting thread can run them.
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QSemaphore held;
    QSemaphore holding;
    pool.start([&] {
        holding.release();
        held.acquire();
    });
    // Returns once the pool's one thread is inside the blocker, so it is taken before any task is
    // handed over.
    holding.acquire();
    std::vector<QThread *> ran_on(8, nullptr);
    std::vector<std::function<void()>> tasks;
    for (QThread *&thread : ran_on)
        tasks.push_back([&thread] { thread = QThread::currentThread(); });
    ParallelTasks working;
    working.start(pool, std::move(tasks));
    working.wait();
    for (QThread *thread : ran_on)
        QCOMPARE(thread, QThread::currentThread());
    // Has to come before waitForDone(), which would otherwise wait for the blocker without end.
    held.release();
    pool.waitForDone();
}

void TestParallelTasks::what_a_task_throws_reaches_the_waiter()
{
    QThreadPool pool;
    pool.setMaxThreadCount(3);
    std::atomic<int> done{0};
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 6; ++i)
        tasks.push_back([i, &done] {
            // Of the numbers 0 to 5 only 4 throws, which leaves five increments.
            if (i == 4)
                throw std::runtime_error("task 4");
            ++done;
        });
    ParallelTasks working;
    working.start(pool, std::move(tasks));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, working.wait());
    // The others ran all the same, and nothing is left to wait for.
    QCOMPARE(done.load(), 5);
    // An exception is handed over once: if this second call threw again, the test would fail.
    working.wait();
}

QTEST_GUILESS_MAIN(TestParallelTasks)
#include "tst_parallel_tasks.moc"
