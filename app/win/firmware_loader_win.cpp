/*
 * Reads firmware text into memory of its own, from the module's resource or from a file on disk.
 * Both paths return a FirmwareLoad holding either the bytes or a LoadFailure, and the bytes are
 * not parsed here.
 */
#include "app/win/firmware_loader_win.hpp"

#include "app/win/resource.h"

#include <new>

namespace orv {
namespace {

// Closes the file on every return path. Its empty value is INVALID_HANDLE_VALUE, which CreateFileA
// returns on failure, not null.
class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    ~FileHandle()
    {
        if (valid()) CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

FirmwareLoad FirmwareLoaderWin::load_embedded()
{
    HRSRC found = FindResourceA(module_, MAKEINTRESOURCEA(IDR_FIRMWARE_HEX), "APPHEX");
    if (!found) return FirmwareLoad::failed(LoadFailure::EmbeddedNotFound);
    HGLOBAL loaded = LoadResource(module_, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    const DWORD size = SizeofResource(module_, found);
    // A zero-length resource counts as unreadable. Resource memory belongs to the module and needs
    // no release, so the bytes are only copied out.
    if (!bytes || size == 0) return FirmwareLoad::failed(LoadFailure::EmbeddedUnreadable);
    const char* first = static_cast<const char*>(bytes);
    return FirmwareLoad::loaded(std::vector<char>(first, first + size));
}

FirmwareLoad FirmwareLoaderWin::load_file(const std::string& path)
{
    FileHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return FirmwareLoad::failed(LoadFailure::FileOpenFailed);

    // The full 64-bit size: taking only the low half would read a file of
    // 4 GiB or more short and pass its first bytes on as the whole firmware.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0
        || !file_size_is_loadable(static_cast<std::uint64_t>(size.QuadPart))) {
        return FirmwareLoad::failed(LoadFailure::FileSizeUnusable);
    }
    // Loses nothing, as larger sizes were refused above.
    const DWORD wanted = static_cast<DWORD>(size.QuadPart);

    std::vector<char> text;
    try {
        text.resize(wanted);
    } catch (const std::bad_alloc&) {
        // Too little memory for the text is reported like a short read.
        return FirmwareLoad::failed(LoadFailure::FileReadShort);
    }
    DWORD read = 0;
    // ReadFile can succeed with fewer bytes than asked for, so the count is checked too.
    if (!ReadFile(file.get(), text.data(), wanted, &read, nullptr) || read != wanted) {
        return FirmwareLoad::failed(LoadFailure::FileReadShort);
    }
    return FirmwareLoad::loaded(std::move(text));
}

}  // namespace orv
