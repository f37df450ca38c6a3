#pragma once

#include "platform/sys_error.hpp"

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace orvane::publish {

/// Exit statuses: 64 is the BSD convention (EX_USAGE) that operators' scripts know.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;
/// check: the release is sound but expires within the warning time, or has expired.
inline constexpr int kExitExpiresSoon = 3;
inline constexpr int kExitExpired = 4;

/// Why a command could not do its work, in words for the operator.
struct Failure {
    std::string message;
};

template <class T> using Outcome = tl::expected<T, Failure>;

[[nodiscard]] inline tl::unexpected<Failure> fail(std::string message)
{
    return tl::unexpected(Failure{std::move(message)});
}

/// "cannot WHAT PATH: system text", e.g. "cannot write /m/objects/ab: No space left on device".
[[nodiscard]] std::string describe(std::string_view what, const std::filesystem::path& path,
                                   const SysError& error);

[[nodiscard]] inline tl::unexpected<Failure>
fail_io(std::string_view what, const std::filesystem::path& path, const SysError& error)
{
    return fail(describe(what, path, error));
}

/// Runs the steps of `run` in order, up to the first that fails, and answers the run's
/// summary: an algorithm written as the list of its steps.
template <class Run>
[[nodiscard]] auto run_steps(Run& run, std::initializer_list<Outcome<void> (Run::*)()> steps)
    -> Outcome<decltype(run.summary())>
{
    for (const auto step : steps) {
        if (auto done = (run.*step)(); !done) {
            return tl::unexpected(std::move(done.error()));
        }
    }
    return run.summary();
}

} // namespace orvane::publish
