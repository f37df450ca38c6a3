#pragma once

#include "platform/sys_error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The file-system seam. Every failure carries the operating system's error number so
/// that it can later be sorted into "disk_full", "denied" or "io" without guessing.
namespace orvane::platform {

namespace fs = std::filesystem;

struct FileInfo {
    bool regular = false;
    bool directory = false;
    std::uint64_t size = 0;
    /// Last-write time in nanoseconds since 1970-01-01 UTC; earlier times read as 0.
    std::uint64_t mtime_ns = 0;
};

/// A path from UTF-8 text. Use it for every path that arrives as text (a command line,
/// a setting, a message from the page): constructing a path from a std::string reads
/// the bytes in the platform's narrow encoding, which on Windows is not UTF-8.
[[nodiscard]] inline fs::path path_from_utf8(std::string_view text)
{
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

/// A path as UTF-8 text, the counterpart of `path_from_utf8`.
[[nodiscard]] inline std::string utf8_of(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

/// Whether a replaced file must reach the storage device before it takes the target's name.
enum class Durability { buffered, flushed };

/// Metadata of `path`, following symbolic links.
[[nodiscard]] SysResult<FileInfo> file_info(const fs::path& path);
/// The same for a path in the platform's native text form, for loops over many files.
[[nodiscard]] SysResult<FileInfo> file_info(const fs::path::value_type* native_path);

/// The whole content of a file, with capacity for `room` more bytes to spare.
[[nodiscard]] SysResult<std::string> read_file(const fs::path& path, std::size_t room = 0);

/// Creates or truncates `path` and writes all of `bytes` to it, in place. Use
/// `replace_file` for anything a reader may see half-written.
[[nodiscard]] SysResult<void> write_file(const fs::path& path, std::string_view bytes);

/// Appends `bytes` to `path`, creating it when missing. A symbolic link at `path` is
/// refused (ELOOP): what the launcher appends to is always a file of its own.
[[nodiscard]] SysResult<void> append_file(const fs::path& path, std::string_view bytes);

/// Appends one line of a log of ours: `text`, prefixed with the Unix time in seconds and
/// ended with a line feed. A log grown past 256 KiB starts over first, so that a log
/// nobody reads never fills a disk.
[[nodiscard]] SysResult<void> append_log_line(const fs::path& path, std::string_view text);

/// Writes `bytes` to `temp` (created or truncated) and renames it over `target`, so
/// `target` holds either its old or its new content, never a mix. With
/// `Durability::flushed` the data reaches the device before the rename. On failure
/// `target` is untouched; `temp` may stay behind and is overwritten by the next call.
/// A symbolic link at `temp` is removed, never followed, so that a link planted there
/// cannot make us truncate a file elsewhere.
[[nodiscard]] SysResult<void> replace_file(const fs::path& target, const fs::path& temp,
                                           std::string_view bytes, Durability durability);

/// Makes sure that the data of every file in `paths`, and the names they were given,
/// have reached the storage device, for many files at once: one wait for all of them
/// rather than one for each (Linux: one `syncfs` per file system they are on). On
/// Windows, which has no way to start writing a file out without waiting for it, every
/// writer of the launcher flushes its file on its own handle before closing it
/// (`File::start_write_back`), so nothing is left to do here: opening each file again
/// for writing would fail on a file a virus scanner holds and make it read the file
/// twice.
[[nodiscard]] SysResult<void> flush_files(const std::vector<fs::path>& paths);

/// Renames `from` to `to`, replacing an existing file at `to`. On Windows a read-only
/// file at `to` loses the flag first, and a file that another program holds for a
/// moment is waited for (`retry_while_held`). Where `to` lies on another device (a
/// game folder moved to another drive behind a link), the content is copied into a
/// temporary file beside `to`, flushed, and renamed over it (`move_by_copy`).
[[nodiscard]] SysResult<void> rename_replace(const fs::path& from, const fs::path& to);

/// What `rename_replace` does when a plain rename cannot cross devices: copies `from`
/// into a temporary file beside `to`, makes it reach the device, renames it over `to`
/// and deletes `from`. `to` holds its old or its new content at every moment; on
/// failure the temporary file is gone and `from` is left.
[[nodiscard]] SysResult<void> move_by_copy(const fs::path& from, const fs::path& to);

/// Whether the error `number`, from opening, renaming or removing `path`, may mean that
/// another program holds the file for now, so that waiting can help. Windows refuses a
/// rename over a file that someone holds open and one over a file the player may not
/// replace with the same "access denied"; it is taken as held unless the file is
/// read-only or the folder of `path` refuses new files to this user. On Linux an open
/// file never refuses anything, so nothing is held.
[[nodiscard]] bool held_by_another(int number, const fs::path& path);

/// Runs `attempt` again while it fails with an error that `held` (by default
/// `held_by_another`) takes for a file held by another program, pausing 10 ms at first
/// and twice as long each time up to 1 s, about three seconds in all: virus scanners,
/// the search indexer and cloud sync open a file just written for a moment. A file that
/// stays held fails with an error that `may_be_held_open` accepts; any other failure,
/// a forbidden folder among them, is returned at once as it is.
[[nodiscard]] SysResult<void> retry_while_held(
    const fs::path& path, const std::function<SysResult<void>()>& attempt,
    const std::function<bool(int, const fs::path&)>& held = held_by_another);

/// What stands at a path, the path's own last name not followed when it is a link.
enum class EntryKind { missing, file, folder, link, other };

/// The kind of what stands at `path` (a symbolic link or a junction is a `link`); a
/// path that leads nowhere, through a file among others, is `missing`.
[[nodiscard]] SysResult<EntryKind> entry_kind(const fs::path& path);

struct FolderEntry {
    fs::path name;
    EntryKind kind = EntryKind::other;
};

/// The names in the folder `path` (without "." and ".."), links not followed.
[[nodiscard]] SysResult<std::vector<FolderEntry>> list_folder(const fs::path& path);

/// Deletes the empty folder `path`; a folder that is not empty stays and is an error.
[[nodiscard]] SysResult<void> remove_folder(const fs::path& path);

/// Whether two names of files in one folder name the same file on this system: on
/// Windows without regard to case, as NTFS compares them (`CompareStringOrdinal` with
/// case ignored); on Linux byte for byte.
[[nodiscard]] bool same_file_name(std::string_view a, std::string_view b);

/// A key for UTF-8 names such that two names get the same key exactly when
/// `same_file_name` says they are one: the name upper-cased by the system's own table
/// on Windows, the name itself on Linux. For sets and maps of names.
[[nodiscard]] std::string file_name_key(std::string_view name);

/// Creates `path` and any missing parents; an existing folder is success.
[[nodiscard]] SysResult<void> create_dirs(const fs::path& path);

/// Creates the folder `path` (its parent must exist); an existing folder is success,
/// but a symbolic link there, even to a folder, fails with ELOOP, and any other kind
/// of file with ENOTDIR. For the launcher's own folders, which nothing else may
/// redirect.
[[nodiscard]] SysResult<void> create_real_dir(const fs::path& path);

/// The bytes an unprivileged program may still write on the file system holding `path`.
[[nodiscard]] SysResult<std::uint64_t> free_space(const fs::path& path);

/// Deletes one file (not a folder). On Windows a read-only flag goes first, and a file
/// that another program holds for a moment is waited for.
[[nodiscard]] SysResult<void> remove_file(const fs::path& path);

/// Deletes a folder with everything in it; a missing folder is success.
[[nodiscard]] SysResult<void> remove_tree(const fs::path& path);

/// Copies the content of `from` over `to` (created or truncated); a symbolic link at
/// `to` is refused (ELOOP).
[[nodiscard]] SysResult<void> copy_over(const fs::path& from, const fs::path& to);

/// Lets everyone who may read the file also run it. Releases carry no file modes (the
/// game's own platform has none to carry), so what the launcher installs and means to
/// run gets them here.
[[nodiscard]] SysResult<void> make_executable(const fs::path& path);

/// An open folder, for reading the metadata of many files below it without walking the
/// folder's own path again for each of them.
class File;

class Folder {
public:
    [[nodiscard]] static SysResult<Folder> open(const fs::path& path);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    /// Metadata of `relative` (native text, relative to this folder), following links.
    [[nodiscard]] SysResult<FileInfo> file_info(const fs::path::value_type* relative) const;
    /// Opens `relative` (native text, relative to this folder) for reading once from
    /// start to end.
    [[nodiscard]] SysResult<File> open_file(const fs::path::value_type* relative) const;

private:
    explicit Folder(int fd) noexcept : m_fd(fd) {}
    int m_fd = -1;
    /// Windows: the open folder's final path in extended form (`\\?\C:\...`), where
    /// reading metadata by path costs a fraction of a handle per file; empty elsewhere.
    fs::path::string_type m_final;
};

/// An open file: a move-only owner of the handle, closed on destruction.
class File {
public:
    enum class Mode {
        read,          ///< existing file, reading
        write_truncate,///< created or truncated, writing
        write_append,  ///< created when missing, writing at the end
        write_keep,    ///< created when missing, writing from the start without truncating
        create_new,    ///< created, writing; fails (EEXIST) when anything stands at the path
    };

    /// Whether a symbolic link at the path itself is followed; `refuse` fails with ELOOP.
    /// On Windows the refusal looks at the handle that was opened (a link or junction is
    /// opened as itself and its reparse tag read), never at the name beforehand.
    enum class Links { follow, refuse };

    /// Opens `path`. On Windows a file another program holds for a moment is waited for
    /// (`retry_while_held`).
    [[nodiscard]] static SysResult<File> open(const fs::path& path, Mode mode,
                                              Links links = Links::follow);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    /// Reads up to `buffer.size()` bytes; 0 means end of file.
    [[nodiscard]] SysResult<std::size_t> read(std::span<std::byte> buffer);
    [[nodiscard]] SysResult<void> write_all(std::string_view bytes);
    [[nodiscard]] SysResult<void> write_all(std::span<const std::byte> bytes);
    [[nodiscard]] SysResult<void> truncate(std::uint64_t size);
    [[nodiscard]] SysResult<std::uint64_t> size() const;
    /// Forces written data to the storage device.
    [[nodiscard]] SysResult<void> flush_to_device();
    /// Starts writing the file's data to the storage device without waiting for it, so
    /// that a later `flush_files` finds little left to do. Only a hint on Linux: a
    /// failure shows in that flush. Windows has no such call: there the data is flushed
    /// here on this handle, the writer's own (a handle opened for reading cannot flush,
    /// and then this does nothing), and a failure is reported by `close`.
    void start_write_back() noexcept;
    /// Closes the handle and reports a failure that a silent close would lose.
    [[nodiscard]] SysResult<void> close();

private:
    friend class Folder;
    friend class MappedFile;
    explicit File(int fd) noexcept : m_fd(fd) {}
    int m_fd = -1;
    /// A failure of `start_write_back` that `close` still has to report.
    int m_pending_error = 0;
};

/// A whole file mapped into memory, for reading or writing large files without holding
/// them in the process's own memory: the pages belong to the file and the system reads
/// and writes them as needed. Unmapped on destruction.
class MappedFile {
public:
    /// Maps an existing file for reading. An empty file gives an empty mapping. On Linux
    /// every page is read in here, so that a page that cannot be read (a failing
    /// sector, a file cut short meanwhile) is an error now rather than a fault later;
    /// a file that another program changes while it is mapped can still fault, so map
    /// only files of the launcher's own.
    [[nodiscard]] static SysResult<MappedFile> open_read(const fs::path& path);
    /// Creates `path` new, reserves `size` bytes of storage for it (so that a full disk
    /// is an error here, never a fault while the pages are written) and maps it for
    /// writing. Whatever stood at the name, a link included, is removed first and
    /// never followed; a name that cannot be removed or reappears is refused.
    [[nodiscard]] static SysResult<MappedFile> create(const fs::path& path, std::uint64_t size);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    [[nodiscard]] std::span<const std::byte> bytes() const noexcept { return {m_data, m_size}; }
    /// The mapping's bytes for writing; empty for a mapping opened for reading.
    [[nodiscard]] std::span<std::byte> writable() const noexcept
    {
        return m_writable ? std::span<std::byte>(m_data, m_size) : std::span<std::byte>();
    }
    /// Writes the mapping's changed pages to the file and forces them to the device.
    [[nodiscard]] SysResult<void> flush_to_device();
    /// Unmaps, then starts writing the changed pages to the device without waiting, like
    /// `File::start_write_back`; a later `flush_files` on the path makes them durable.
    /// On Windows the pages are written out and flushed here, on the mapping's own
    /// handle, and a failure is reported by `close`.
    /// The mapping is empty afterwards: call it last, before `close`.
    void start_write_back() noexcept;
    /// Unmaps and closes, reporting a failure that a silent close would lose.
    [[nodiscard]] SysResult<void> close();

private:
    MappedFile(File file, std::byte* data, std::size_t size, bool writable) noexcept
        : m_file(std::move(file)), m_data(data), m_size(size), m_writable(writable)
    {
    }
    /// Maps the first `size` bytes of `file`, which has at least that many, for reading
    /// or for reading and writing, with the system's own calls; `size` 0 maps nothing.
    [[nodiscard]] static SysResult<MappedFile> map(File file, std::uint64_t size, bool writable);
    void unmap() noexcept;

    File m_file;
    std::byte* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_writable = false;
};

} // namespace orvane::platform
