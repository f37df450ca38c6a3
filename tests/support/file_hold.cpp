// What a held file does over time, the same on every system; opening and letting go are
// in file_hold_posix.cpp and file_hold_windows.cpp.
#include "support/file_hold.hpp"

namespace orvane::test {

FileHold::FileHold(const std::filesystem::path& path, std::chrono::milliseconds duration)
    : FileHold(path)
{
    m_release = std::thread([this, duration] {
        std::this_thread::sleep_for(duration);
        let_go();
    });
}

FileHold::~FileHold()
{
    if (m_release.joinable()) {
        m_release.join();
    }
    let_go();
}

} // namespace orvane::test
