#pragma once

#include <functional>

namespace orvane::test {

/// Runs `body` in a forked child that cannot override file permissions (root drops to
/// the unprivileged user "nobody" first) and returns the value `body` returned, or -1
/// when the child did not end normally. Root ignores permission bits, so this is how
/// tests see what a player's account would see.
int run_unprivileged(const std::function<int()>& body);

/// Runs `body` in a forked child as it is and returns what it returned (or -1).
int run_in_child(const std::function<int()>& body);

} // namespace orvane::test
