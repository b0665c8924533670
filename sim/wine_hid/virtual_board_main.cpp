// orv-virtual-board: a simulated ORV board on Wine's device stack, for
// watching the real programs update it. Runs in a prefix that
// tools/wine-board-prefix.sh prepared.
//
//   orv-virtual-board [--detached] [--application] [--serial] [--seconds N]
//                     [--unplug-at-packet N] [--compare FILE.hex] [--memory-out FILE]
//
// Commands on stdin, one a line: plug, unplug, status, quit. It ends at quit,
// at the end of stdin, or after --seconds (default 600), then compares the
// board's program memory with --compare (exit status 1 when it differs) and
// writes it to --memory-out as raw bytes from its first address.
#include "sim/wine_hid/driver/board_link.h"
#include "sim/wine_hid/virtual_board.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the command line asked for. An empty `compare` or `memory_out` skips that step at the end.
// The packet number is optional instead of using 0 for "not given", since 0 is an accepted value.
struct Arguments {
    orv::sim::VirtualBoardOptions options;
    int seconds = 600;
    std::string compare;
    std::string memory_out;
    std::optional<std::uint64_t> unplug_at_packet;
};

// Prints the problem and the syntax, and returns the exit status for main to pass on, so that a
// bad argument ends the program before a board exists.
int usage(const char* problem)
{
    std::fprintf(stderr,
                 "orv-virtual-board: %s\n"
                 "usage: orv-virtual-board [--detached] [--application] [--serial] [--seconds N]\n"
                 "                         [--unplug-at-packet N] [--compare FILE.hex] [--memory-out FILE]\n",
                 problem);
    return 64;
}

// Parses a whole decimal argument within low..high, both included. "12" passes; "12x" fails
// because `end` stops at the x, and "" because nothing was read. A number too large for long comes
// back as the largest long, which the callers' upper limits then refuse.
std::optional<long> number(const char* text, long low, long high)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Words for a presence mask. 0 has its own text; the serial part is joined with "and" only when
// the bootloader part is already there.
std::string describe(std::uint8_t bits)
{
    if (bits == 0) {
        return "no device";
    }
    std::string text;
    if (bits & ORV_PRESENT_BOOTLOADER) {
        text += "HID bootloader 04D8:003C";
    }
    if (bits & ORV_PRESENT_SERIAL) {
        text += text.empty() ? "serial side 04D8:FD92" : " and serial side 04D8:FD92";
    }
    return text;
}

// Lines from stdin, read on a thread of their own so that the main loop can
// keep its time limit; an empty optional marks the end of input.
class Commands {
public:
    Commands()
    {
        std::thread([this] {
            char line[256];
            while (std::fgets(line, sizeof line, stdin) != nullptr) {
                std::string text(line);
                // Strips the line end, CR LF as well as LF, since main compares whole strings. A
                // last line without a line end passes unchanged.
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
                    text.pop_back();
                }
                push(std::move(text));
            }
            // Queued behind the lines already read, so the commands before the end of input are
            // still carried out.
            push(std::nullopt);
        }).detach();  // may stay blocked in fgets until the process ends
    }

    // The next line, or nothing when none came within `timeout`.
    std::optional<std::optional<std::string>> next(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested under the mutex before waiting, so a line queued before this
        // call is returned at once.
        if (!ready_.wait_for(lock, timeout, [&] { return !lines_.empty(); })) {
            return std::nullopt;
        }
        auto line = std::move(lines_.front());
        lines_.erase(lines_.begin());
        return line;
    }

private:
    // Called from the reader thread only; lines are added at the back and next() takes them from
    // the front, which keeps the order in which they were typed.
    void push(std::optional<std::string> line)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
        ready_.notify_one();
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::optional<std::string>> lines_;
};

}  // namespace

// Reads the arguments and the comparison file first, then runs the board until quit, end of input
// or the deadline, and only then compares and writes out its memory.
int main(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of the branches that test
        // this, and ends in the "unknown or incomplete argument" message.
        const bool has_value = i + 1 < argc;
        if (arg == "--detached") {
            args.options.plugged = false;
        } else if (arg == "--application") {
            args.options.board.start_in_bootloader = false;
        } else if (arg == "--serial") {
            args.options.serial_side = true;
        } else if (arg == "--seconds" && has_value) {
            const auto value = number(argv[++i], 1, 86400);
            if (!value) {
                return usage("--seconds takes 1 to 86400");
            }
            args.seconds = static_cast<int>(*value);
        } else if (arg == "--unplug-at-packet" && has_value) {
            const auto value = number(argv[++i], 0, 1000000000);
            if (!value) {
                return usage("--unplug-at-packet takes a packet number");
            }
            args.unplug_at_packet = static_cast<std::uint64_t>(*value);
        } else if (arg == "--compare" && has_value) {
            args.compare = argv[++i];
        } else if (arg == "--memory-out" && has_value) {
            args.memory_out = argv[++i];
        } else {
            return usage(("unknown or incomplete argument '" + arg + "'").c_str());
        }
    }

    // Parsed before the board is created, so an unreadable file (66) or a malformed one (65) is
    // reported at once and not after a session of up to --seconds.
    std::optional<orv::FirmwareImage> image;
    if (!args.compare.empty()) {
        std::ifstream file(args.compare, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "orv-virtual-board: cannot read %s\n", args.compare.c_str());
            return 66;
        }
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        try {
            image = orv::parse_intel_hex(text.data(), text.size());
        } catch (const orv::HexParseError& error) {
            std::fprintf(stderr, "orv-virtual-board: %s:%d: %s\n", args.compare.c_str(), error.line,
                         error.what());
            return 65;
        }
    }

    try {
        orv::sim::VirtualBoard board(args.options);
        if (args.unplug_at_packet) {
            // Set before the wait for the driver. The faults go to the board inside the
            // VirtualBoard, whose own threads then notice the unplugging and report it.
            orv::sim::BoardFaults faults;
            faults.bootloader.unplug_at_packet = args.unplug_at_packet;
            board.board().set_faults(faults);
        }
        std::printf("virtual ORV board: waiting for the driver\n");
        // Output to a file or pipe is buffered; flushing lets whoever watches see each state as it
        // happens.
        std::fflush(stdout);
        if (!board.wait_for_driver(std::chrono::seconds(10))) {
            std::fprintf(
                stderr,
                "orv-virtual-board: the driver did not connect within 10 s; is orvboard.sys installed "
                "in this prefix (tools/wine-board-prefix.sh)?\n");
            return 1;
        }
        Commands commands;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.seconds);
        // A start value that differs from "no device" (0), so the first pass prints the state even
        // when nothing is plugged in.
        std::uint8_t shown = 0xFF;
        bool running = true;
        while (running && std::chrono::steady_clock::now() < deadline) {
            if (board.reported() != shown) {
                shown = board.reported();
                std::printf("virtual ORV board: %s (board mode %s)\n", describe(shown).c_str(),
                            orv::sim::mode_name(board.board().mode()));
                std::fflush(stdout);
            }
            // Waits at most 100 ms, so that state changes are printed and the deadline is noticed
            // while nobody types.
            const auto line = commands.next(std::chrono::milliseconds(100));
            if (!line) {
                continue;
            }
            // The end of input is tested first: *line is empty then, and **line may only be read
            // when it holds a string.
            if (!*line || **line == "quit") {
                running = false;
            } else if (**line == "plug") {
                board.plug();
            } else if (**line == "unplug") {
                board.unplug();
            } else if (**line == "status") {
                std::printf("virtual ORV board: %s, board mode %s, %llu reports in, %llu out\n",
                            describe(board.reported()).c_str(), orv::sim::mode_name(board.board().mode()),
                            static_cast<unsigned long long>(board.reports_in()),
                            static_cast<unsigned long long>(board.reports_out()));
                // An empty line falls through to the last test and is ignored without a message.
                std::fflush(stdout);
            } else if (!(*line)->empty()) {
                std::fprintf(stderr, "orv-virtual-board: unknown command '%s' (plug, unplug, status, quit)\n",
                             (*line)->c_str());
            }
        }

        // The steps below run while the board object still exists, since they read its simulated
        // memory. A difference gives 1; a failed memory file sets 74 afterwards and takes
        // precedence over it.
        int status = 0;
        if (image) {
            const auto comparison = orv::sim::compare_program_memory(board.board(), *image);
            if (comparison.matches()) {
                std::printf("program memory matches %s (%llu bytes)\n", args.compare.c_str(),
                            static_cast<unsigned long long>(comparison.compared));
            } else {
                std::printf("program memory differs from %s: %s\n", args.compare.c_str(),
                            orv::sim::describe(comparison).c_str());
                status = 1;
            }
        }
        if (!args.memory_out.empty()) {
            std::ofstream out(args.memory_out, std::ios::binary);
            for (const auto& region : board.board().bootloader().config().regions) {
                // Only the first region of type 1 is written, starting at its own address; the
                // break leaves out later ones. With no such region the file is created empty.
                if (region.type == 1) {
                    const auto bytes = board.board().bootloader().read_memory(region.address, region.length);
                    out.write(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::streamsize>(bytes.size()));
                    break;
                }
            }
            // One test covers both opening and writing, because a stream that failed to open stays
            // failed through the write.
            if (!out) {
                std::fprintf(stderr, "orv-virtual-board: cannot write %s\n", args.memory_out.c_str());
                status = 74;
            }
        }
        std::fflush(stdout);
        // Leaving the block destroys the board, whose destructor stops and joins its threads
        // before the process ends.
        return status;
    } catch (const std::exception& error) {
        // Reached, for example, when the constructor throws because another emulator holds the
        // pipe.
        std::fprintf(stderr, "orv-virtual-board: %s\n", error.what());
        return 1;
    }
}
