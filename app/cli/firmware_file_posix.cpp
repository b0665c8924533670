// The firmware file on POSIX systems.
#include "app/cli/firmware_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::cli {
namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string open_error(int error)
{
    switch (error) {
    case ENOENT: return "no such file";
    case ENOTDIR: return "no such file (a part of the path is not a directory)";
    case EACCES:
    case EPERM: return "permission denied";
    case ELOOP: return "too many levels of symbolic links";
    default: return std::strerror(error);
    }
}

// Reads up to `size` bytes; what was read.
std::size_t read_fully(int fd, char* data, std::size_t size, int& error)
{
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, data + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace

std::optional<FileRefusal> read_firmware_file(const std::string& path, std::string& text)
{
    // O_NONBLOCK: a FIFO without a writer must not hold the open; what was
    // opened is checked before anything is read from it.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        return FileRefusal{path + ": " + open_error(errno)};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return FileRefusal{path + ": " + std::strerror(errno)};
    }
    if (S_ISDIR(info.st_mode)) {
        return FileRefusal{path + ": is a directory"};
    }
    if (!S_ISREG(info.st_mode)) {
        const char* kind = S_ISFIFO(info.st_mode)   ? "a FIFO"
                           : S_ISCHR(info.st_mode)  ? "a character device"
                           : S_ISBLK(info.st_mode)  ? "a block device"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                                                    : "a special file";
        return FileRefusal{path + ": not a regular file (" + kind + ")"};
    }
    if (auto refusal = refuse_size(path, static_cast<unsigned long long>(info.st_size))) {
        return refusal;
    }

    const auto size = static_cast<std::size_t>(info.st_size);
    text.resize(size);
    int error = 0;
    const std::size_t got = read_fully(file.get(), text.data(), size, error);
    char extra = 0;
    if (error != 0) {
        text.clear();
        return FileRefusal{path + ": read failed: " + std::strerror(error)};
    }
    if (got != size || read_fully(file.get(), &extra, 1, error) != 0) {
        text.clear();
        return FileRefusal{path + ": the file changed while it was being read"};
    }
    return std::nullopt;
}

}  // namespace orv::cli
