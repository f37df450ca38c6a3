#pragma once

// A name lookup with a time limit, for the network probe of every system: the resolver
// is the system's, the waiting is the same.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

namespace orvane::platform {

/// A name lookup that the caller may stop waiting for: the system's resolver takes no
/// time limit, so `lookup()` runs on a thread of its own that owns its state jointly
/// with the caller, and `release(answer)` frees the answer when the caller has gone.
/// Answers what `lookup` answered (a list of addresses, or null when the name was not
/// resolved), or null when the thread could not start or the lookup did not finish by
/// `deadline`.
template <class Lookup, class Release>
std::invoke_result_t<Lookup&> lookup_until(std::chrono::steady_clock::time_point deadline,
                                           Lookup lookup, Release release)
{
    using Answer = std::invoke_result_t<Lookup&>;
    struct State {
        std::mutex mutex;
        std::condition_variable done_signal;
        bool done = false;
        bool abandoned = false;
        Answer result = nullptr;
    };
    auto state = std::make_shared<State>();
    try {
        std::thread([state, lookup, release] {
            Answer result = lookup();
            std::lock_guard lock(state->mutex);
            if (state->abandoned) {
                if (result != nullptr) {
                    release(result);
                }
                return;
            }
            state->result = result;
            state->done = true;
            state->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(state->mutex);
    if (!state->done_signal.wait_until(lock, deadline, [&] { return state->done; })) {
        state->abandoned = true;
        return nullptr;
    }
    return state->result;
}

} // namespace orvane::platform
