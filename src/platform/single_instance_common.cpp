// What the single instance is alike on both systems: the hand-over message, sent and
// read the same way over each system's own channel, and moving an instance.
#include "platform/single_instance.hpp"
#include "platform/single_instance_detail.hpp"

#include <cstring>
#include <utility>

namespace orvane::platform {

// The source is left with both descriptors at -1, so `primary()` turns false there and each
// descriptor has a single owner.
SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : m_lock_fd(std::exchange(other.m_lock_fd, -1)),
      m_listen_fd(std::exchange(other.m_listen_fd, -1)),
      m_socket_path(std::move(other.m_socket_path))
{
}

SingleInstance& SingleInstance::operator=(SingleInstance&& other) noexcept
{
    // Without this check, a self-move would empty the object into `old` and then read back its own
    // -1 values.
    if (this != &other) {
        // `old` carries the previous descriptors and path to the end of this block, where its
        // destructor runs after the new values are in place.
        SingleInstance old(std::move(*this));
        m_lock_fd = std::exchange(other.m_lock_fd, -1);
        m_listen_fd = std::exchange(other.m_listen_fd, -1);
        m_socket_path = std::move(other.m_socket_path);
    }
    return *this;
}

std::string detail::notice_of(std::span<const std::string> args)
{
    std::string message;
    auto append_u32 = [&](std::uint32_t value) {
        message.append(reinterpret_cast<const char*>(&value), 4);
    };
    // Holds the place of the total size, which is known only once every argument has been
    // appended.
    append_u32(0);
    append_u32(static_cast<std::uint32_t>(args.size()));
    for (const std::string& arg : args) {
        append_u32(static_cast<std::uint32_t>(arg.size()));
        message += arg;
    }
    if (message.size() - 4 > kMaxNotice) {
        // The holder ignores the command line anyway; knocking is what matters.
        message.assign(8, '\0');
    }
    // The size leaves out its own 4 bytes: for the one argument "ab" the message is 4 + 4 + 4 + 2
    // = 14 bytes and this says 10. The emptied message says 4, the least `read_notice` accepts.
    const auto size = static_cast<std::uint32_t>(message.size() - 4);
    std::memcpy(message.data(), &size, 4);
    return message;
}

std::optional<std::vector<std::string>>
detail::read_notice(const std::function<bool(void*, std::size_t)>& read)
{
    std::uint32_t size = 0;
    // The limit is checked before the buffer is allocated, so a sender's number cannot demand more
    // than `kMaxNotice` bytes.
    if (!read(&size, sizeof size) || size > kMaxNotice || size < 4) {
        return std::nullopt;
    }
    std::string message(size, '\0');
    if (!read(message.data(), size)) {
        return std::nullopt;
    }
    std::vector<std::string> args;
    std::size_t at = 0;
    auto take_u32 = [&](std::uint32_t& value) {
        if (message.size() - at < 4) {
            return false;
        }
        std::memcpy(&value, message.data() + at, 4);
        at += 4;
        return true;
    };
    std::uint32_t count = 0;
    if (!take_u32(count)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        // `at` never passes the end, so the subtraction cannot wrap, whereas `at + length` could
        // where `std::size_t` is 32 bits. A `count` too large for the data ends here at the first
        // missing argument.
        if (!take_u32(length) || message.size() - at < length) {
            return std::nullopt;
        }
        args.emplace_back(message.substr(at, length));
        at += length;
    }
    return args;
}

} // namespace orvane::platform
