/*
 * Workers sleep on one condition variable and take tasks from the front of a shared queue, so
 * tasks start in submission order but may finish in another.
 */
#include "base/task_pool.hpp"

namespace orvane {

TaskPool::TaskPool(unsigned workers)
{
    m_workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        m_workers.emplace_back([this](const std::stop_token& stop) { work(stop); });
    }
}

TaskPool::~TaskPool()
{
    // Every worker is asked to stop before `clear` joins the first, so they wind down together.
    for (auto& worker : m_workers) {
        worker.request_stop();
    }
    m_workers.clear();
}

void TaskPool::submit(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void TaskPool::work(const std::stop_token& stop)
{
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            if (!m_wake.wait(lock, stop, [this] { return !m_tasks.empty(); })) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        // Runs with the mutex released, so a long task holds up neither `submit` nor other
        // workers.
        task();
    }
}

} // namespace orvane
