/*
 * Decides whether a run stops for the person at its console window, and words what that person
 * reads. console_hold turns the console's facts into two flags, one for each end of the run.
 * plan_text builds the text that ask_to_start puts ahead of its question, and wait_to_close holds
 * the window at the end. Both waits go through read_line.
 */
#include "app/cli/console_window.hpp"

#include "firmware/bundled/bundled_firmware_version.hpp"

#include <algorithm>

namespace orv::cli {
namespace {

// Reads up to the end of a line; false when input ended first.
bool read_line(std::FILE* in)
{
    // What is typed before Enter is read and dropped, so it cannot answer a later question.
    for (;;) {
        const int c = std::fgetc(in);
        if (c == EOF) return false;
        if (c == '\n') return true;
    }
}

std::string firmware_of(const Command& command)
{
    if (command.file.empty())
        return std::string("the bundled firmware (version ") + kBundledFirmwareVersion + ")";
    return command.file;
}

// The listing lines of the chosen boards' nodes, in listing order.
std::string chosen_lines(const std::vector<AttachedBoard>& attached, const std::vector<BoardTarget>& chosen)
{
    std::vector<AttachedBoard> nodes;
    for (const AttachedBoard& node : attached) {
        // The same key as BoardTarget::key: the location, or the node's own name when it has none.
        // Nodes that share a chosen location are all listed.
        const std::string& key = node.location.empty() ? node.node : node.location;
        if (std::any_of(chosen.begin(), chosen.end(), [&](const BoardTarget& b) { return b.key == key; })) {
            nodes.push_back(node);
        }
    }
    return board_lines(nodes);
}

}  // namespace

ConsoleHold console_hold(const ConsoleFacts& facts, bool json, bool yes)
{
    // A count of 0 fails this test just as 2 does, so default ConsoleFacts never hold the program.
    const bool own = facts.processes == 1 && facts.in_is_console && facts.out_is_console;
    if (!own || json || yes) return {};
    return {true, true};
}

std::string plan_text(const Command& command, const std::vector<AttachedBoard>& attached,
                      const std::vector<BoardTarget>& chosen)
{
    // Handled before `chosen` is looked at, since the boards are still to be plugged in. A count
    // of 3 gives "3 boards", 0 the Ctrl-C wording.
    if (command.scope == Scope::Watch) {
        const std::string boards = command.count == 0   ? std::string("until stopped with Ctrl-C")
                                   : command.count == 1 ? std::string("one board")
                                                        : std::to_string(command.count) + " boards";
        return "orv-update will write " + firmware_of(command) + " into each board as it is plugged in ("
               + boards + ").\n";
    }
    const std::string these = chosen.size() == 1 ? "this board" : std::to_string(chosen.size()) + " boards";
    std::string text;
    switch (command.operation) {
    case Operation::Read:
        text = "orv-update will read the program memory of " + these + " into " + command.file + ":\n";
        break;
    case Operation::Verify:
        text = "orv-update will compare " + these + " with " + command.file + ", writing nothing:\n";
        break;
    default: text = "orv-update will write " + firmware_of(command) + " into " + these + ":\n"; break;
    }
    return text + chosen_lines(attached, chosen);
}

bool ask_to_start(std::FILE* in, Stream& out, const std::string& plan)
{
    out.write(plan);
    out.write(kStartQuestion);
    // The question must be on the screen before the read blocks.
    out.flush();
    return read_line(in);
}

void wait_to_close(std::FILE* in, std::FILE* out)
{
    std::fputs(kCloseQuestion, out);
    std::fflush(out);
    (void)read_line(in);
}

}  // namespace orv::cli
