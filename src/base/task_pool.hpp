#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace orvane {

/// A few worker threads that run submitted tasks in order of submission. The window's
/// asynchronous commands run here so that a slow network answer never holds up the
/// main thread.
///
/// A task must not throw; whoever submits wraps its work. Destroying the pool asks the
/// workers to stop, drops the tasks that have not started and waits for the running
/// ones.
class TaskPool {
public:
    explicit TaskPool(unsigned workers);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void submit(std::function<void()> task);

private:
    void work(const std::stop_token& stop);

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::jthread> m_workers;
};

} // namespace orvane
