// The firmware file on POSIX systems.
#include "app/cli/firmware_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <signal.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <variant>

namespace orv::cli {
namespace {

// Owns one descriptor and closes it at the end of its scope. A negative value means none, so the
// result of a failed open can be passed straight in and tested with get().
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
    // Gives up ownership without closing; read_firmware_file uses it to hand the descriptor to
    // Native.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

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

const char* kind_of(mode_t mode)
{
    return S_ISDIR(mode)    ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "a special file";
}

// Names the link's target when the path led elsewhere, e.g. "not a regular file (a symbolic link
// to /dev/null, a character device)". A directory named directly gets the shorter wording.
std::string not_regular(const std::string& path, const std::string& resolved, mode_t mode)
{
    if (resolved == path && S_ISDIR(mode)) return "is a directory";
    return std::string("not a regular file (")
           + (resolved != path ? "a symbolic link to " + resolved + ", " : "") + kind_of(mode) + ")";
}

// Where the file of --read goes: the regular file or missing name at the end
// of any symbolic links, in `folder` as `name`.
struct Target {
    std::string resolved;
    std::string folder;
    std::string name;
    bool exists = false;
    // Filled only when `exists` is true; write_file_whole takes the old owner and mode from it.
    struct stat info {};
};

// "out/fw.hex" gives "out" and "fw.hex", "/fw.hex" gives "/" and "fw.hex", and a bare "fw.hex"
// gets the folder ".".
void split(Target& target)
{
    const std::size_t slash = target.resolved.rfind('/');
    if (slash == std::string::npos) {
        target.folder = ".";
        target.name = target.resolved;
    } else {
        target.folder = slash == 0 ? "/" : target.resolved.substr(0, slash);
        target.name = target.resolved.substr(slash + 1);
    }
}

// The target, or the reason (without the path) why it is not one.
std::variant<Target, std::string> resolve_target(const std::string& path)
{
    if (path.empty()) return std::string("no file name");
    if (path.back() == '/') return std::string("names a folder, not a file");
    std::string current = path;
    // Linux gives up after 40 links too.
    for (int links = 0;; ++links) {
        struct stat info {};
        // lstat does not follow a final link, so each round sees one link and the loop follows it
        // by hand. That way the real name at the end is known, and the rename can replace it
        // rather than the link.
        if (::lstat(current.c_str(), &info) != 0) {
            const int error = errno;
            if (error == ENOENT) {
                // Tested again here because `current` may by now come from a link's text.
                if (current.back() == '/') return std::string("names a folder, not a file");
                // A missing name is a valid target: the file will be made there, also at the end
                // of a dangling link.
                Target target;
                target.resolved = current;
                split(target);
                return target;
            }
            if (error == ENOTDIR)
                return std::string("no such folder (a part of the path is not a directory)");
            return open_error(error);
        }
        if (S_ISREG(info.st_mode)) {
            Target target;
            target.resolved = current;
            target.exists = true;
            target.info = info;
            split(target);
            return target;
        }
        if (!S_ISLNK(info.st_mode)) return not_regular(path, current, info.st_mode);
        // `links` counts those already followed: 40 are followed, and the 41st is refused. This
        // also ends a loop of links.
        if (links == 40) return open_error(ELOOP);
        char buffer[4096];
        const ssize_t length = ::readlink(current.c_str(), buffer, sizeof buffer);
        if (length < 0) return std::string(std::strerror(errno));
        if (length == 0) return std::string("an empty symbolic link");
        // readlink cuts a long text without an error, so a full buffer may hold only part of it.
        if (static_cast<std::size_t>(length) == sizeof buffer)
            return std::string("its symbolic link is too long");
        const std::string link(buffer, static_cast<std::size_t>(length));
        const std::size_t slash = current.rfind('/');
        // A relative link counts from the folder that holds it: "../a.hex" read at "out/fw.hex"
        // becomes "out/../a.hex". An absolute one replaces the whole path.
        current =
            link.front() == '/' || slash == std::string::npos ? link : current.substr(0, slash + 1) + link;
    }
}

// The reason, if any, why a file cannot be made in the target's folder.
std::optional<std::string> refuse_folder(const Target& target)
{
    // stat, unlike lstat, follows links: the folder may itself be reached through one.
    struct stat info {};
    if (::stat(target.folder.c_str(), &info) != 0) {
        if (errno == ENOENT) return "the folder " + target.folder + " does not exist";
        return "the folder " + target.folder + ": " + open_error(errno);
    }
    if (!S_ISDIR(info.st_mode)) return target.folder + " is not a folder";
    // The effective user's access, as open and rename will see it.
    if (::faccessat(AT_FDCWD, target.folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        const int error = errno;
        if (error == EROFS) return "the folder " + target.folder + " is on a read-only file system";
        if (error == EACCES || error == EPERM) return "the folder " + target.folder + " is not writable";
        return "the folder " + target.folder + ": " + std::strerror(error);
    }
    return std::nullopt;
}

// The temporary file, removed unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    // Every early return of write_file_whole ends here, which is how a failure leaves no temporary
    // file behind.
    ~TemporaryFile()
    {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // errno when it fails.
    bool create(const Target& target, mode_t mode)
    {
        // Room for the suffix within the usual 255-byte name limit.
        const std::string stem = target.name.substr(0, 200);
        // With O_EXCL a name already taken fails with EEXIST, and another suffix is drawn. Any
        // other error would meet each name alike, so it ends the search at once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // In the target's own folder, so that the later rename stays within one file system.
            const std::string candidate = target.folder + "/" + stem + "." + random_suffix() + ".part";
            const int fd = ::open(candidate.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        errno = EEXIST;
        return false;
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // errno when it fails.
    bool close()
    {
        // Forgotten before the close, so the destructor does not close the number a second time,
        // even when this close reports an error.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
    // To be called once the rename has succeeded: with the path cleared, the destructor has
    // nothing to unlink.
    void renamed() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

bool write_fully(int fd, std::string_view text)
{
    while (!text.empty()) {
        // write may take only part: of 10000 bytes it may accept 4096, and the next round offers
        // the remaining 5904. An interrupted call is simply repeated.
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// Words a failed creation as refuse_folder does, because write_file_whole skips that check and
// learns of a bad folder from the open.
std::string create_error(const Target& target, int error)
{
    switch (error) {
    case ENOENT: return "the folder " + target.folder + " does not exist";
    case EACCES:
    case EPERM: return "the folder " + target.folder + " is not writable";
    case EROFS: return "the folder " + target.folder + " is on a read-only file system";
    default: return std::strerror(error);
    }
}

// The one mapping whose truncation ends the process with its own texts.
struct CutShortGuard {
    // All that the signal handler needs is prepared in advance, since it may neither allocate
    // memory nor use stdio.
    const char* begin;
    std::size_t size;
    // -1 when there is no stream; write_all then writes nothing.
    int err_fd;
    std::string err_text;
    int out_fd;
    std::string out_text;
    int status;
};
// Points to the guard that a MappedFile::Native owns, and is null while no file is guarded.
// Atomic, because the signal handler reads it.
std::atomic<const CutShortGuard*> active_guard{nullptr};
// Saved when on_bus_error is installed, and put back by the handler or by ~Native.
struct sigaction previous_bus_action {};

// Used inside the signal handler, so it calls nothing but write. An error other than an
// interruption ends it quietly, as nobody is left to report it to.
void write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

// Runs when a read touches a page that the mapped file no longer has. For an address in the
// guarded text it writes the prepared texts, err before out, and ends with _exit, which runs no
// destructors and flushes no streams. For any other address it restores the previous action and
// returns to the faulting instruction.
extern "C" void on_bus_error(int, siginfo_t* info, void*)
{
    const CutShortGuard* guard = active_guard.load();
    const auto* at = static_cast<const char*>(info->si_addr);
    if (guard != nullptr && at >= guard->begin && at < guard->begin + guard->size) {
        write_all(guard->err_fd, guard->err_text);
        write_all(guard->out_fd, guard->out_text);
        ::_exit(guard->status);
    }
    // Not the file's pages: the fault happens again under the previous action.
    ::sigaction(SIGBUS, &previous_bus_action, nullptr);
}

}  // namespace

// Holds the descriptor and the mapping together. The destructor's body unmaps first; the members
// then go in reverse order, the guard before the descriptor.
struct MappedFile::Native {
    Native(int fd, void* address, std::size_t size, const struct stat& info)
        : fd(fd), address(address), size(size), info(info)
    {
    }
    ~Native()
    {
        // The handler must lose sight of the guard before the guard and the mapping are gone. The
        // pointer is cleared first, so a fault in between goes to the previous action.
        if (guard) {
            active_guard.store(nullptr);
            ::sigaction(SIGBUS, &previous_bus_action, nullptr);
        }
        ::munmap(address, size);
    }
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // The mapping would live without it; it stays open for the fstat in unchanged().
    Descriptor fd;
    void* address;
    std::size_t size;
    struct stat info;
    // Null until when_cut_short. On the heap, so that active_guard's pointer to it stays good.
    std::unique_ptr<CutShortGuard> guard;
};

// Defaulted here rather than in the header, because unique_ptr needs the complete Native to delete
// it.
MappedFile::MappedFile() = default;
MappedFile::~MappedFile() = default;

std::size_t MappedFile::page_size()
{
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

void MappedFile::release_pages(std::size_t from, std::size_t to)
{
    // The mapping is private and never written: its pages come back from the file.
    ::madvise(const_cast<char*>(text_.data()) + from, to - from, MADV_DONTNEED);
}

void MappedFile::when_cut_short(CutShortEnding ending)
{
    // Without a mapped file there is nothing to guard, and a second call keeps the first ending.
    if (!native_ || native_->guard) return;
    // What is buffered goes first, so that the texts follow it.
    if (ending.err != nullptr) std::fflush(ending.err);
    if (ending.out != nullptr) std::fflush(ending.out);
    native_->guard = std::make_unique<CutShortGuard>(CutShortGuard{
        static_cast<const char*>(native_->address), native_->size,
        ending.err != nullptr ? ::fileno(ending.err) : -1, std::move(ending.err_text),
        ending.out != nullptr ? ::fileno(ending.out) : -1, std::move(ending.out_text), ending.status});
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // Set before the handler is installed, so the handler finds the guard from its first moment.
    active_guard.store(native_->guard.get());
    ::sigaction(SIGBUS, &action, &previous_bus_action);
}

bool MappedFile::unchanged() const
{
    if (!native_) return true;
    struct stat now {};
    // Asks the open descriptor, not the path: this is the very file that is mapped, even if
    // another has since been renamed over its name.
    if (::fstat(native_->fd.get(), &now) != 0) return false;
    const struct stat& then = native_->info;
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec
           && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

std::optional<FileRefusal> read_firmware_file(const std::string& path, MappedFile& file)
{
    // The old mapping goes first, with the view into it, so a refusal below leaves `file` empty.
    file.native_.reset();
    file.text_ = {};
    file.let_go_ = 0;
    // O_NONBLOCK: a FIFO without a writer must not hold the open; what was
    // opened is checked before anything is read from it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return FileRefusal{path + ": " + open_error(errno)};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return FileRefusal{path + ": " + std::strerror(errno)};
    }
    if (S_ISDIR(info.st_mode)) {
        return FileRefusal{path + ": is a directory"};
    }
    if (!S_ISREG(info.st_mode)) {
        return FileRefusal{path + ": not a regular file (" + kind_of(info.st_mode) + ")"};
    }
    // Must come before mmap, which rejects a length of 0 with a bare "Invalid argument".
    if (auto refusal = refuse_size(path, static_cast<unsigned long long>(info.st_size))) {
        return refusal;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void* const address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (address == MAP_FAILED) {
        const int error = errno;
        // No room in the address space counts as running out of memory, not as something wrong
        // with the file.
        if (error == ENOMEM) throw std::bad_alloc();
        return FileRefusal{path + ": cannot be mapped: " + std::strerror(error)};
    }
    // Read front to back, once.
    ::madvise(address, size, MADV_SEQUENTIAL);
    // Native takes over the descriptor and the mapping, and both last until the file is destroyed
    // or read into again.
    file.native_ = std::make_unique<MappedFile::Native>(fd.release(), address, size, info);
    file.text_ = {static_cast<const char*>(address), size};
    return std::nullopt;
}

std::optional<FileRefusal> check_writable_target(const std::string& path)
{
    const auto target = resolve_target(path);
    if (const auto* reason = std::get_if<std::string>(&target)) return FileRefusal{path + ": " + *reason};
    if (auto reason = refuse_folder(std::get<Target>(target))) return FileRefusal{path + ": " + *reason};
    return std::nullopt;
}

std::optional<std::string> write_file_whole(const std::string& path, std::string_view text)
{
    // Resolved again: the path may have changed since it was checked.
    const auto resolved = resolve_target(path);
    // The reason comes back without the path, unlike the refusals of check_writable_target.
    if (const auto* reason = std::get_if<std::string>(&resolved)) return *reason;
    const Target& target = std::get<Target>(resolved);

    TemporaryFile file;
    // 0600 until it has the old file's owner and mode; a new file gets the umask's.
    if (!file.create(target, target.exists ? 0600 : 0666)) return create_error(target, errno);
    // Owner and group come before the mode: widened first, the permission bits would for a moment
    // apply to the wrong group.
    if (target.exists) {
        // Only root may give a file away; anyone else keeps it as their own.
        if (::fchown(file.fd(), target.info.st_uid, target.info.st_gid) != 0) {
            (void)!::fchown(file.fd(), static_cast<uid_t>(-1), target.info.st_gid);
        }
        // The mask keeps the nine permission bits and drops set-user-ID, set-group-ID and sticky.
        if (::fchmod(file.fd(), target.info.st_mode & 0777) != 0) return std::string(std::strerror(errno));
    }
    // On disk before the rename, or a crash could leave the final name on an incomplete file.
    if (!write_fully(file.fd(), text) || ::fsync(file.fd()) != 0) return std::string(std::strerror(errno));
    // Some file systems report a failed write only at the close, so its result is checked while
    // the old file is still in place.
    if (!file.close()) return std::string(std::strerror(errno));

    // rename replaces whatever is there: look once more just before.
    struct stat now {};
    // A name that is missing passes, as the rename will create it.
    if (::lstat(target.resolved.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) {
        return not_regular(path, target.resolved, now.st_mode);
    }
    if (::rename(file.path().c_str(), target.resolved.c_str()) != 0) return std::string(std::strerror(errno));
    file.renamed();
    // The rename itself on disk too; the data already is.
    const Descriptor folder(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Its result is not used: the new file is already in place under its name, and a failure here
    // does not undo that.
    if (folder.get() >= 0) ::fsync(folder.get());
    return std::nullopt;
}

}  // namespace orv::cli
