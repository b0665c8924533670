// The firmware file on Windows.
#include "app/cli/firmware_file.hpp"

#include <windows.h>

#include <algorithm>
#include <new>

namespace orv::cli {
namespace {

// A handle closed with CloseHandle; `Invalid` is what its maker returns for none.
template <HANDLE (*Invalid)()>
class OwnedHandle {
public:
    // Takes ownership of `handle`, which may be the `Invalid` value: the object then simply closes
    // nothing.
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    ~OwnedHandle()
    {
        if (handle_ != Invalid()) CloseHandle(handle_);
    }
    // A copy would close the same handle twice, and by then Windows may have given that value to
    // another object.
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }
    // Leaves `Invalid` behind, so the destructor closes nothing and the caller must; this is how
    // read_firmware_file moves its handles into Native.
    HANDLE release()
    {
        const HANDLE handle = handle_;
        handle_ = Invalid();
        return handle;
    }

private:
    HANDLE handle_;
};

HANDLE invalid_file() { return INVALID_HANDLE_VALUE; }
HANDLE no_mapping() { return nullptr; }

// CreateFile's handles, and CreateFileMapping's, which give null for none.
using Handle = OwnedHandle<invalid_file>;
using Mapping = OwnedHandle<no_mapping>;

// `error` is passed in rather than read here because the attribute query below can overwrite the
// thread's last error.
std::string open_error(const std::string& path, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return "no such file";
    case ERROR_ACCESS_DENIED: {
        // Opening a directory without backup semantics fails the same way.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a failed query would
        // look like a directory.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return "is a directory";
        }
        return "permission denied";
    }
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    default: return "cannot be opened (error " + std::to_string(error) + ")";
    }
}

// Where the file of --read goes: `path` in `folder`; nothing when it is not a
// regular file, with the reason (without the path).
struct Target {
    std::string folder;
    // Stays false for a path that names nothing yet, which resolve_target accepts as well.
    bool exists = false;
};

// A returned text is a refusal, nullopt is acceptance. `folder` is filled before the file system
// is asked, so the messages here and in folder_error can name it.
std::optional<std::string> resolve_target(const std::string& path, Target& target)
{
    if (path.empty()) return "no file name";
    if (path.back() == '/' || path.back() == '\\') return "names a folder, not a file";
    // "out\fw.bin" gives "out", "C:\fw.bin" (last separator at 2) gives "C:\" and "C:fw.bin" gives
    // "C:". Cutting "C:\" down to "C:" would turn the root into the drive's current folder.
    const std::size_t slash = path.find_last_of("/\\:");
    // A root ("C:\", "\") or a drive's current folder ("C:") keeps its separator.
    if (slash == std::string::npos) {
        target.folder = ".";
    } else if (slash == 0 || path[slash] == ':' || (slash == 2 && path[1] == ':')) {
        target.folder = path.substr(0, slash + 1);
    } else {
        target.folder = path.substr(0, slash);
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        // A missing file is fine, as it is about to be created; a missing folder is not, since
        // nothing here creates one.
        if (error == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (error == ERROR_PATH_NOT_FOUND) return "the folder " + target.folder + " does not exist";
        // NUL, CON and the like have no attributes to read on some systems.
        return open_error(path, error);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "is a directory";
    // The attributes describe a symbolic link itself, not what it points to, so a link is refused
    // even when it leads to an ordinary file.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "not a regular file (a reparse point)";
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return "not a regular file (a device)";
    // Device names such as NUL pass the attributes as files: ask what opens.
    const Handle existing(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    // The handle asks for no access and shares everything, so it serves only to query the type. A
    // failed open does not refuse the path; only a handle that opens on something other than a
    // disk file does.
    if (existing.get() != INVALID_HANDLE_VALUE && GetFileType(existing.get()) != FILE_TYPE_DISK) {
        return "not a regular file (a device)";
    }
    target.exists = true;
    return std::nullopt;
}

// Blames the folder, not the file: the failed step was making a file of a fresh name there, so the
// permissions of an existing file at the path played no part.
std::string folder_error(const Target& target, DWORD error)
{
    switch (error) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND: return "the folder " + target.folder + " does not exist";
    case ERROR_ACCESS_DENIED: return "the folder " + target.folder + " is not writable";
    case ERROR_WRITE_PROTECT: return "the folder " + target.folder + " is write-protected";
    default:
        return "the folder " + target.folder + " cannot take a file (error " + std::to_string(error) + ")";
    }
}

// A new file of a unique name beside `path`, open for writing; its name.
std::optional<std::string> create_temporary(const std::string& path, HANDLE& handle, DWORD& error)
{
    // Only a name already taken is worth another suffix; any other error would come back each time
    // and ends the loop at once. After 100 collisions `error` holds the last one.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = path + "." + random_suffix() + ".part";
        // CREATE_NEW fails on an existing name, so no other file is opened or truncated. Sharing
        // of 0 keeps everyone else out until the handle is closed, which must come before a delete
        // or rename.
        handle = CreateFileA(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (handle != INVALID_HANDLE_VALUE) return candidate;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Owns what stands behind MappedFile's text: text_ points into `view`, so it is valid only as long
// as this object lives.
struct MappedFile::Native {
    Native(HANDLE file, HANDLE mapping, const void* view, std::size_t size, FILETIME written)
        : file(file), mapping(mapping), view(view), size(size), written(written)
    {
    }
    // The body runs before the members go, so the view is unmapped first; the members then close
    // in reverse order, mapping before file.
    ~Native() { UnmapViewOfFile(view); }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    Handle file;
    Mapping mapping;
    const void* view;
    std::size_t size;
    FILETIME written;
};

// Defined here, where Native is a complete type, so that destroying native_ can run its
// destructor.
MappedFile::MappedFile() = default;
MappedFile::~MappedFile() = default;

std::size_t MappedFile::page_size()
{
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    return system.dwPageSize;
}

// `from` and `to` are byte offsets into the text, with `from` not above `to`, or the length would
// wrap. The pages stay mapped and are read again when next touched. VirtualUnlock reports failure
// for pages that were not locked, so its result is not looked at.
void MappedFile::release_pages(std::size_t from, std::size_t to)
{
    // On pages that are not locked, this takes them out of the working set.
    VirtualUnlock(const_cast<char*>(text_.data()) + from, to - from);
}

// A file with a mapped view cannot be truncated (ERROR_USER_MAPPED_FILE).
void MappedFile::when_cut_short(CutShortEnding) {}

bool MappedFile::unchanged() const
{
    if (!native_) return true;
    // Opened without write sharing: no one can have written it since.
    LARGE_INTEGER size{};
    FILETIME written{};
    // A query that fails counts as a change, so true means that size and time were both read and
    // both match.
    return GetFileSizeEx(native_->file.get(), &size)
           && GetFileTime(native_->file.get(), nullptr, nullptr, &written)
           && static_cast<unsigned long long>(size.QuadPart) == native_->size
           && CompareFileTime(&written, &native_->written) == 0;
}

std::optional<FileRefusal> read_firmware_file(const std::string& path, MappedFile& file)
{
    // Clearing first means that a refusal leaves `file` empty rather than with its former
    // contents; text_ must go along with the view it points into.
    file.native_.reset();
    file.text_ = {};
    file.let_go_ = 0;
    // Sharing only reads makes the open fail while another program has the file open for writing,
    // and keeps writers out for as long as the handle lives.
    Handle opened(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (opened.get() == INVALID_HANDLE_VALUE) {
        return FileRefusal{path + ": " + open_error(path, GetLastError())};
    }
    if (GetFileType(opened.get()) != FILE_TYPE_DISK) {
        return FileRefusal{path + ": not a regular file"};
    }
    LARGE_INTEGER size{};
    FILETIME written{};
    // Size and time come from the handle, not the path, so they belong to the very file that gets
    // mapped.
    if (!GetFileSizeEx(opened.get(), &size) || size.QuadPart < 0
        || !GetFileTime(opened.get(), nullptr, nullptr, &written)) {
        return FileRefusal{path + ": its size cannot be read"};
    }
    if (auto refusal = refuse_size(path, static_cast<unsigned long long>(size.QuadPart))) {
        return refusal;
    }
    // A maximum size of 0 means the file's present size, and the zero length given to
    // MapViewOfFile below maps all of it.
    Mapping mapping(CreateFileMappingA(opened.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (mapping.get() == nullptr) {
        return FileRefusal{path + ": cannot be mapped (error " + std::to_string(GetLastError()) + ")"};
    }
    const void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        const DWORD error = GetLastError();
        // Lack of memory is no fault of the file, so it is thrown instead of refused; both owners
        // close their handles on the way out.
        if (error == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
        return FileRefusal{path + ": cannot be mapped (error " + std::to_string(error) + ")"};
    }
    file.native_ = std::make_unique<MappedFile::Native>(opened.release(), mapping.release(), view,
                                                        static_cast<std::size_t>(size.QuadPart), written);
    file.text_ = {static_cast<const char*>(view), static_cast<std::size_t>(size.QuadPart)};
    return std::nullopt;
}

// Runs the same first steps as write_file_whole, but leaves a file already at `path` untouched:
// the probe gets a name of its own beside it.
std::optional<FileRefusal> check_writable_target(const std::string& path)
{
    Target target;
    if (auto reason = resolve_target(path, target)) return FileRefusal{path + ": " + *reason};
    const DWORD attributes = GetFileAttributesA(target.folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return FileRefusal{path + ": " + folder_error(target, GetLastError())};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return FileRefusal{path + ": " + target.folder + " is not a folder"};
    }
    // Whether a file can be made there is known only by making one; it goes
    // again as it is closed.
    HANDLE probe = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    const std::optional<std::string> made = create_temporary(path, probe, error);
    if (!made) return FileRefusal{path + ": " + folder_error(target, error)};
    // The probe was opened without sharing, so deleting it before this close would fail.
    CloseHandle(probe);
    DeleteFileA(made->c_str());
    return std::nullopt;
}

// Writes a temporary file and renames it over `path` only once it is complete, so a failed write
// leaves the former file in place. Returns the reason without the path, or nullopt when done.
std::optional<std::string> write_file_whole(const std::string& path, std::string_view text)
{
    Target target;
    if (auto reason = resolve_target(path, target)) return reason;
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    const std::optional<std::string> temporary = create_temporary(path, handle, error);
    if (!temporary) return folder_error(target, error);
    bool written = true;
    {
        const Handle file(handle);
        while (written && !text.empty()) {
            // At most 1 MiB a call, so the cast to DWORD cannot lose bits: 2.5 MiB of text goes
            // out in three writes.
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
            DWORD put = 0;
            // A call that succeeds but puts nothing counts as a failure, or the loop would never
            // end.
            written = WriteFile(file.get(), text.data(), chunk, &put, nullptr) != 0 && put > 0;
            if (written) text.remove_prefix(put);
        }
        // Flushed before the rename, so that the name does not pass to data still waiting in the
        // cache. After a failed write the flush is skipped, which keeps that write's error.
        written = written && FlushFileBuffers(file.get()) != 0;
        // Read inside the block, because closing the handle at its end may replace the last error.
        if (!written) error = GetLastError();
    }
    if (written
        && MoveFileExA(temporary->c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return std::nullopt;
    }
    // Only a failed move sets the error here; a failed write has already stored its own. Both are
    // saved before DeleteFileA can overwrite them.
    if (written) error = GetLastError();
    DeleteFileA(temporary->c_str());
    if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
        return std::string("no space left on the disk");
    if (error == ERROR_ACCESS_DENIED) return std::string("permission denied");
    return "cannot be written (error " + std::to_string(error) + ")";
}

}  // namespace orv::cli
