// Symbolic links and junctions, told apart from the other reparse points, which stand for
// the files they hold.
#include "platform/fs.hpp"
#include "platform/windows/fs_internal.hpp"

#include "platform/windows/win32.hpp"

namespace orvane::platform {

using namespace win_fs;

namespace {

/// Opens the name `path` itself, a link or a junction not followed.
win::Handle open_name(const std::wstring& path, DWORD access)
{
    return win::Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
}

} // namespace

namespace win_fs {

// The tag is looked at only when the reparse attribute is set. A reparse point with any other tag
// yields false, so `entry_kind` goes on to class it as a folder or a file.
bool is_link_tag(DWORD attributes, DWORD tag) noexcept
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

SysResult<FILE_ATTRIBUTE_TAG_INFO> tag_of(HANDLE handle)
{
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        return fail();
    }
    return tag;
}

} // namespace win_fs

SysResult<EntryKind> entry_kind(const fs::path& path)
{
    // Since the name itself is opened, a link whose target is gone still opens and counts as a
    // link, not as missing. Attribute access is enough for the queries below.
    win::Handle handle = open_name(win::extended_path(path), FILE_READ_ATTRIBUTES);
    if (!handle.valid()) {
        const DWORD error = ::GetLastError();
        if (is_missing(static_cast<int>(error))) {
            return EntryKind::missing;
        }
        return tl::unexpected(SysError::from_number(static_cast<int>(error)));
    }
    auto tag = tag_of(handle.get());
    if (!tag) {
        return tl::unexpected(tag.error());
    }
    // This test has to come before the folder test: a junction carries the directory attribute too
    // and would otherwise be reported as a folder.
    if (is_link_tag(tag->FileAttributes, tag->ReparseTag)) {
        return EntryKind::link;
    }
    if ((tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::folder;
    }
    // What opens but does not live on a disk, such as a pipe or a console device, is `other`.
    return ::GetFileType(handle.get()) == FILE_TYPE_DISK ? EntryKind::file : EntryKind::other;
}

} // namespace orvane::platform
