#pragma once

#include <source_location>
#include <stdexcept>
#include <string_view>

namespace orvane {

/// What `fault()` throws on a thread other than the main thread, after the fault has
/// been reported. Whoever runs the work on that thread catches it and turns it into
/// an error of its own (the update run makes it the `invalid` error of the run); the
/// user has already seen the crash message.
class FaultRaised : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Declares a broken invariant: the program itself is wrong, not the world around it.
///
/// The fault is appended to crash.log and the crash message is shown, exactly as for
/// any other unexpected failure. On the main thread the process then ends; on any other
/// thread `FaultRaised` is thrown so that only the work of that thread ends.
[[noreturn]] void fault(std::string_view message,
                        std::source_location where = std::source_location::current());

} // namespace orvane
