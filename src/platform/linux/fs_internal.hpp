#pragma once

// What the file functions of the Linux layer share between their files; not for use
// outside platform/linux/.

#include "platform/fs.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace orvane::platform::linux_fs {

inline SysError last_error() { return SysError::from_number(errno); }

inline tl::unexpected<SysError> fail() { return tl::unexpected(last_error()); }

// files_linux.cpp

/// The metadata `stat` reported, in the form every system shares.
FileInfo info_of(const struct stat& st);

// links_linux.cpp

/// The kind of file a `stat` mode describes.
EntryKind kind_of(mode_t mode);

} // namespace orvane::platform::linux_fs
