#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace orvane::platform {

/// Tries `addresses` in the resolver's order until one connects, giving each address
/// family a fair share of the time left: with IPv6 and IPv4 addresses, the family tried
/// first gets at most half of it and the other family the rest. A machine whose IPv6
/// route swallows connection attempts without an answer (common behind home routers
/// with half-working IPv6) would otherwise spend the whole time limit on the IPv6
/// address and never try the IPv4 address that works. Within one family the addresses
/// share that family's time in turn.
///
/// `family_of(address)` names an address's family; `connect(address, deadline)` makes
/// one attempt that gives up at `deadline` and answers the moment it connected, or
/// nothing; `now()` reads the clock. Both systems' probes use this with their own
/// address lists.
template <class Address, class FamilyOf, class Connect, class Now>
std::optional<std::chrono::steady_clock::time_point>
connect_by_family(const std::vector<const Address*>& addresses, FamilyOf family_of, Connect connect,
                  std::chrono::steady_clock::time_point deadline, Now now)
{
    // The families in the order the resolver first named them.
    std::vector<int> families;
    for (const Address* address : addresses) {
        const int family = family_of(*address);
        bool known = false;
        for (const int f : families) {
            known = known || f == family;
        }
        if (!known) {
            families.push_back(family);
        }
    }
    for (std::size_t k = 0; k < families.size(); ++k) {
        const auto start = now();
        if (start >= deadline) {
            break;
        }
        const auto share = start + (deadline - start) / static_cast<int>(families.size() - k);
        for (const Address* address : addresses) {
            if (family_of(*address) != families[k]) {
                continue;
            }
            if (now() >= share) {
                break;
            }
            if (auto at = connect(*address, share)) {
                return at;
            }
        }
    }
    return std::nullopt;
}

/// `connect_by_family` over a resolver's answer, a list linked by `ai_next` (addrinfo,
/// ADDRINFOW), in the list's order; `connect` as there.
template <class Address, class Connect>
std::optional<std::chrono::steady_clock::time_point>
connect_listed(const Address* list, Connect connect, std::chrono::steady_clock::time_point deadline)
{
    std::vector<const Address*> addresses;
    for (const Address* a = list; a != nullptr; a = a->ai_next) {
        addresses.push_back(a);
    }
    return connect_by_family(
        addresses, [](const Address& a) { return a.ai_family; }, connect, deadline,
        [] { return std::chrono::steady_clock::now(); });
}

} // namespace orvane::platform
