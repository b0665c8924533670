// The report file and the station's names on POSIX systems.
#include "update/station_record.hpp"

#include "device/posix/unique_fd.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace orv {
namespace {

std::string failure(const std::string& path, const char* what, int error)
{
    return path + ": " + what + ": " + std::strerror(error);
}

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Waits for the lock until the deadline, a little longer each time: flock
// alone would wait for ever on a writer that hangs.
bool lock(int fd, std::chrono::milliseconds wait, int& error)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace

std::optional<std::string> append_locked(const std::string& path, std::string_view text,
                                         std::string_view header_if_empty,
                                         std::chrono::milliseconds lock_wait)
{
    // O_NONBLOCK: a FIFO without a reader must not hold the open; what opened is checked first.
    // Closing the descriptor also lets go of the lock.
    const UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.get() < 0) return failure(path, "the report cannot be opened", errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failure(path, "the report cannot be read", errno);
    if (!S_ISREG(info.st_mode)) return path + ": the report is not a regular file";
    int error = 0;
    if (!lock(fd.get(), lock_wait, error)) {
        if (error == EWOULDBLOCK)
            return path + ": the report is locked by another process (waited "
                   + std::to_string(lock_wait.count()) + " ms)";
        return failure(path, "the report cannot be locked", error);
    }
    // Under the lock, the size tells whether the header is still to be written.
    if (::fstat(fd.get(), &info) != 0) return failure(path, "the report cannot be read", errno);
    const off_t before = info.st_size;
    std::string whole;
    if (before == 0) whole.append(header_if_empty);
    whole.append(text);

    std::string_view rest = whole;
    while (!rest.empty()) {
        const ssize_t put = ::write(fd.get(), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int write_error = put < 0 ? errno : EIO;
            // Taken back, so that the next record does not start in the middle of this one.
            (void)!::ftruncate(fd.get(), before);
            return failure(path, "the record cannot be written to the report", write_error);
        }
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::fsync(fd.get()) != 0) {
        const int sync_error = errno;
        (void)!::ftruncate(fd.get(), before);
        return failure(path, "the record cannot be put on disk", sync_error);
    }
    if (before == 0) {
        // A new report's name on disk too.
        const UniqueFd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) ::fsync(folder.get());
    }
    return std::nullopt;
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string user_name()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_name != nullptr)
        return found->pw_name;
    // A container's user may have no passwd entry.
    for (const char* variable : {"USER", "LOGNAME"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace orv
