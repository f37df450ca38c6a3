// Files mapped into memory, for reading and for writing.
#include "platform/fs.hpp"
#include "platform/windows/fs_internal.hpp"

#include "platform/windows/win32.hpp"

#include <climits>
#include <utility>

namespace orvane::platform {

using namespace win_fs;

namespace {

/// Maps `size` bytes of the open file `file` for reading or for reading and writing.
SysResult<std::byte*> map_view(HANDLE file, std::uint64_t size, bool writable)
{
    win::Handle mapping(::CreateFileMappingW(
        file, nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, static_cast<DWORD>(size >> 32),
        static_cast<DWORD>(size & 0xFFFFFFFFU), nullptr));
    if (mapping.get() == nullptr) {
        return fail();
    }
    // The view keeps the mapping object alive; its handle is not needed past this point.
    void* data = ::MapViewOfFile(mapping.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                                 static_cast<SIZE_T>(size));
    if (data == nullptr) {
        return fail();
    }
    return static_cast<std::byte*>(data);
}

} // namespace

SysResult<MappedFile> MappedFile::map(File file, std::uint64_t size, bool writable)
{
    if (size > SIZE_MAX) {
        return tl::unexpected(SysError::from_number(ERROR_FILE_TOO_LARGE));
    }
    // A file of no bytes cannot be mapped; its mapping is empty.
    if (size == 0) {
        return MappedFile(std::move(file), nullptr, 0, writable);
    }
    auto data = map_view(int_to_handle(file.m_fd), size, writable);
    if (!data) {
        return tl::unexpected(data.error());
    }
    return MappedFile(std::move(file), *data, static_cast<std::size_t>(size), writable);
}

SysResult<MappedFile> MappedFile::create(const fs::path& path, std::uint64_t size)
{
    if (size > SIZE_MAX || size > static_cast<std::uint64_t>(INT64_MAX)) {
        return tl::unexpected(SysError::from_number(ERROR_FILE_TOO_LARGE));
    }
    // Whatever stands at the name (a file an interrupted run left, a link planted there)
    // is removed, never followed or written through, and the file is then made new: a
    // name that reappears in between, or could not be removed (a junction), is refused.
    if (auto removed = remove_file(path); !removed && removed.error().number != ERROR_FILE_NOT_FOUND) {
        return tl::unexpected(removed.error());
    }
    const std::wstring name = win::extended_path(path);
    HANDLE handle = INVALID_HANDLE_VALUE;
    auto created = retry_while_held(path, [&]() -> SysResult<void> {
        // A writable mapping needs read access to the file as well.
        handle = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareWriting, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return fail();
        }
        return {};
    });
    if (!created) {
        return tl::unexpected(created.error());
    }
    File file(handle_to_int(handle));
    if (size == 0) {
        return MappedFile(std::move(file), nullptr, 0, true);
    }
    // Setting the end of the file allocates its storage, so a full disk is an error
    // here rather than a fault while the pages are written.
    if (auto sized = file.truncate(size); !sized) {
        return tl::unexpected(sized.error());
    }
    return map(std::move(file), size, true);
}

void MappedFile::unmap() noexcept
{
    if (m_data != nullptr) {
        ::UnmapViewOfFile(m_data);
        m_data = nullptr;
        m_size = 0;
    }
}

SysResult<void> MappedFile::flush_to_device()
{
    if (m_data != nullptr && m_writable && !::FlushViewOfFile(m_data, 0)) {
        return fail();
    }
    return m_file.flush_to_device();
}

void MappedFile::start_write_back() noexcept
{
    // Windows cannot start writing pages out without waiting for them, and a flush by
    // a handle opened again later fails on a file a scanner holds: the changed pages
    // are written and flushed here, on the mapping's own handle, before it closes.
    if (m_data != nullptr && m_writable && !::FlushViewOfFile(m_data, 0) &&
        m_file.m_pending_error == 0) {
        m_file.m_pending_error = static_cast<int>(::GetLastError());
    }
    unmap();
    m_file.start_write_back();
}

} // namespace orvane::platform
