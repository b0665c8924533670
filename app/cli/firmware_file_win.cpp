// The firmware file on Windows.
#include "app/cli/firmware_file.hpp"

#include <windows.h>

namespace orv::cli {
namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

std::string open_error(const std::string& path, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return "no such file";
    case ERROR_ACCESS_DENIED: {
        // Opening a directory without backup semantics fails the same way.
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return "is a directory";
        }
        return "permission denied";
    }
    case ERROR_SHARING_VIOLATION: return "in use by another program";
    default: return "cannot be opened (error " + std::to_string(error) + ")";
    }
}

}  // namespace

std::optional<FileRefusal> read_firmware_file(const std::string& path, std::string& text)
{
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return FileRefusal{path + ": " + open_error(path, GetLastError())};
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return FileRefusal{path + ": not a regular file"};
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) {
        return FileRefusal{path + ": its size cannot be read"};
    }
    if (auto refusal = refuse_size(path, static_cast<unsigned long long>(size.QuadPart))) {
        return refusal;
    }

    const auto wanted = static_cast<DWORD>(size.QuadPart);
    text.resize(wanted);
    DWORD got = 0;
    if (!ReadFile(file.get(), text.data(), wanted, &got, nullptr)) {
        text.clear();
        return FileRefusal{path + ": read failed (error " + std::to_string(GetLastError()) + ")"};
    }
    char extra = 0;
    DWORD more = 0;
    if (got != wanted || (ReadFile(file.get(), &extra, 1, &more, nullptr) && more != 0)) {
        text.clear();
        return FileRefusal{path + ": the file changed while it was being read"};
    }
    return std::nullopt;
}

}  // namespace orv::cli
