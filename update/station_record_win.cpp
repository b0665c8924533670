// The report file and the station's names on Windows.
#include "update/station_record.hpp"

#include <windows.h>

#include <algorithm>
#include <thread>

namespace orv {
namespace {

// Owns one Win32 handle and closes it on each way out of append_locked. The test is against
// INVALID_HANDLE_VALUE, not null, because that is what CreateFileA returns on failure.
class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle()
    {
        // Closing also lets go of the lock.
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    // A copy would close the same handle a second time, and the first close would already drop the
    // lock.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

std::string failure(const std::string& path, const char* what, DWORD error)
{
    return path + ": " + what + " (error " + std::to_string(error) + ")";
}

// Windows' locks are mandatory: the one every writer takes is a byte far past
// any report's end, so that a reader of the report is never refused.
OVERLAPPED lock_range()
{
    OVERLAPPED at{};
    // Offset and OffsetHigh are the low and high halves of one 64-bit position, here
    // 0x7FFFFFFF00000000. Both lock and unlock take it from here, since UnlockFileEx must name
    // exactly the range that was locked.
    at.Offset = 0;
    at.OffsetHigh = 0x7FFFFFFF;
    return at;
}

// Tries without blocking until the lock is held or `wait` has passed. The first try comes before
// the deadline is checked, so a wait of 0 still gets one. On false, `error` holds the last try's
// code, by which append_locked tells a busy report from another failure.
bool lock(HANDLE file, std::chrono::milliseconds wait, DWORD& error)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        OVERLAPPED at = lock_range();
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
        error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The sleeps run 1, 2, 4, 8, 16, 32 and then 50 ms; the last is cut to the time left, so
        // one more try falls at about the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void unlock(HANDLE file)
{
    OVERLAPPED at = lock_range();
    UnlockFileEx(file, 0, 1, 0, &at);
}

// Puts the file's end back to `size`.
void take_back(HANDLE file, LARGE_INTEGER size)
{
    if (SetFilePointerEx(file, size, nullptr, FILE_BEGIN)) SetEndOfFile(file);
}

}  // namespace

std::optional<std::string> append_locked(const std::string& path, std::string_view text,
                                         std::string_view header_if_empty,
                                         std::chrono::milliseconds lock_wait)
{
    const Handle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return failure(path, "the report cannot be opened", GetLastError());
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return path + ": the report is not a regular file";
    DWORD error = 0;
    if (!lock(file.get(), lock_wait, error)) {
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            return path + ": the report is locked by another process (waited "
                   + std::to_string(lock_wait.count()) + " ms)";
        return failure(path, "the report cannot be locked", error);
    }
    // Read only under the lock, as another writer may have grown the file since it was opened. The
    // size decides on the header, is where the text goes, and is the length to return to: a record
    // failing partway into a 1200-byte report leaves 1200 bytes.
    LARGE_INTEGER before{};
    if (!GetFileSizeEx(file.get(), &before)) {
        const DWORD size_error = GetLastError();
        unlock(file.get());
        return failure(path, "the report cannot be read", size_error);
    }
    std::string whole;
    if (before.QuadPart == 0) whole.append(header_if_empty);
    whole.append(text);

    // Once this holds a reason the later steps are skipped, but control still reaches the unlock
    // below.
    std::optional<std::string> result;
    if (!SetFilePointerEx(file.get(), before, nullptr, FILE_BEGIN)) {
        result = failure(path, "the report cannot be appended to", GetLastError());
    }
    std::string_view rest = whole;
    while (!result && !rest.empty()) {
        // WriteFile counts in a DWORD, so a longer text goes in pieces of at most 1 GiB: 2.5 GiB
        // as 1, 1 and 0.5.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD put = 0;
        if (!WriteFile(file.get(), rest.data(), piece, &put, nullptr) || put == 0) {
            result = failure(path, "the record cannot be written to the report", GetLastError());
            // Taken back, so that the next record does not start in the middle of this one.
            take_back(file.get(), before);
            break;
        }
        rest.remove_prefix(put);
    }
    if (!result && !FlushFileBuffers(file.get())) {
        result = failure(path, "the record cannot be put on disk", GetLastError());
        take_back(file.get(), before);
    }
    unlock(file.get());
    return result;
}

std::string host_name()
{
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size)) return {};
    // On success this count leaves out the terminating null, unlike the one in user_name.
    return std::string(name, size);
}

std::string user_name()
{
    char name[257] = {};
    DWORD size = sizeof name;
    if (!GetUserNameA(name, &size) || size == 0) return {};
    return std::string(name, size - 1);  // the count includes the terminating null
}

}  // namespace orv
