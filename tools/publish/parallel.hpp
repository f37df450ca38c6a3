#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::publish {

/// How many workers file-bound work gets: one per processor, at least one.
[[nodiscard]] inline unsigned worker_count()
{
    return std::max(1U, std::thread::hardware_concurrency());
}

/// Calls `body(i)` for every i below `count` on up to `workers` threads and returns when
/// all calls have returned. Items are taken in order, so a slow item does not hold up
/// the ones behind it. The first exception a call throws is rethrown here.
template <class Body> void parallel_for(std::size_t count, unsigned workers, Body&& body)
{
    std::atomic<std::size_t> next{0};
    std::exception_ptr first_error;
    std::mutex error_lock;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) {
                return;
            }
            try {
                body(i);
            } catch (...) {
                const std::lock_guard lock(error_lock);
                if (!first_error) {
                    first_error = std::current_exception();
                }
                next = count;
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>(std::max(1U, workers), count);
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
        work();
    }
    if (first_error) {
        std::rethrow_exception(first_error);
    }
}

} // namespace orvane::publish
