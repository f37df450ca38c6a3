// The parts of MappedFile that are the same on every system; mapping and unmapping are
// each system's own (platform/<os>/fs_<os>.cpp).
#include "platform/fs.hpp"

#include <utility>

namespace orvane::platform {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_file(std::move(other.m_file)), m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)), m_writable(other.m_writable)
{
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept
{
    if (this != &other) {
        unmap();
        m_file = std::move(other.m_file);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_writable = other.m_writable;
    }
    return *this;
}

MappedFile::~MappedFile()
{
    unmap();
}

SysResult<void> MappedFile::close()
{
    unmap();
    return m_file.close();
}

} // namespace orvane::platform
