// Reading the firmware file for orv-update: mapped, never copied, without ever
// blocking on something that is not a regular file, and with a reason for
// each refusal.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::cli {

// The refusal's text, "PATH: what is wrong", e.g. "fw.hex: no such file".
struct FileRefusal {
    std::string message;
};

// What to write, and the status to end with, when the mapped file is cut
// short by someone else while it is read: its pages past the new end no longer
// exist, and reading one would otherwise kill the process.
struct CutShortEnding {
    std::FILE* err = nullptr;
    std::string err_text;
    std::FILE* out = nullptr;
    std::string out_text;  // e.g. the JSON result; may be empty
    int status = 1;
};

// A firmware file mapped read-only: its pages are loaded as they are read and
// are the file's own, not a copy. The mapping and the file go with it.
class MappedFile {
public:
    MappedFile();
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view text() const { return text_; }
    // The bytes before `offset` are not needed for now: their pages leave the
    // process, to be read from the file again if they are.
    void let_go_before(std::size_t offset);
    // All its pages leave the process, for a text that is read once more
    // from the start.
    void let_go_all();
    // Whether the file still has the size and modification time it had when
    // it was mapped.
    bool unchanged() const;
    // From now until the file is unmapped, a read past its end after someone
    // truncated it writes `ending`'s texts and ends the process with its
    // status. Where a mapped file cannot be truncated, nothing is needed.
    void when_cut_short(CutShortEnding ending);

    struct Native;

private:
    friend std::optional<FileRefusal> read_firmware_file(const std::string& path, MappedFile& file);
    // The platform's: the pages of the text's [from, to) leave the process;
    // both are multiples of page_size().
    void release_pages(std::size_t from, std::size_t to);
    static std::size_t page_size();

    std::unique_ptr<Native> native_;
    std::string_view text_;  // the mapping, while native_ holds it
    std::size_t let_go_ = 0;
};

// Maps the whole file into `file`; a refusal when it is missing, not
// permitted, a directory or anything else that is not a regular file, empty,
// 4 GiB or larger, or cannot be mapped. Throws std::bad_alloc when it does
// not fit in the address space.
std::optional<FileRefusal> read_firmware_file(const std::string& path, MappedFile& file);

// The refusal when `path` cannot take the file of --read: it is something
// other than a regular file (a directory, device, FIFO or socket, also behind
// a symbolic link), or its folder is missing or not writable. Touches nothing.
std::optional<FileRefusal> check_writable_target(const std::string& path);

// Writes the whole text to `path` through a temporary file of a unique name
// beside it, renamed over it only once complete and on disk: a failure leaves
// the old file, or none, and no temporary file. A symbolic link is kept and
// its target replaced; an existing file keeps its permission bits. Anything
// check_writable_target refuses is refused here too and left alone. The
// reason when it fails.
std::optional<std::string> write_file_whole(const std::string& path, std::string_view text);

// Eight hex digits for a temporary file's name, different on each call.
std::string random_suffix();

// The largest firmware file orv-update reads: the image's addresses are 32
// bits wide, and its records' bytes are counted in 32 bits.
inline constexpr unsigned long long kMaxFileSize = 0xFFFFFFFFull;

// The refusal for a file of this size, if any; shared by the platforms.
std::optional<FileRefusal> refuse_size(const std::string& path, unsigned long long size);

}  // namespace orv::cli
