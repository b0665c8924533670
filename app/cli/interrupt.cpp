/*
 * Keeps a fixed table of running boards in atomics and turns it into the answer to an interrupt.
 * Board runs write their phase through InterruptSlot, while the interrupt side calls
 * decide_interrupt, which raises `ending`, copies the table with interrupt_boards and has
 * interrupt_reply word the outcome. A run stores its phase before it reads `ending`, and the
 * interrupt raises `ending` before it reads the phases, so at least one of them sees the other. A
 * warning lowers `ending` again; a stop leaves it raised, and run_interrupt_epilogue then keeps
 * its mutex for good.
 */
#include "app/cli/interrupt.hpp"

#include "app/cli/exit_status.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

namespace orv::cli {
namespace {

// Includes the closing NUL: a name keeps at most 63 characters and the rest is cut.
constexpr std::size_t kNameRoom = 64;
// Both markers are negative, so they cannot collide with a BoardPhase, whose values start at 0,
// and one `state < 0` test skips them together.
constexpr int kFree = -1;
constexpr int kClaimed = -2;  // its name is being written

// Lock-free, so that a signal handler may read it at any moment.
struct Slot {
    std::atomic<int> state{kFree};
    std::array<std::atomic<char>, kNameRoom> name{};
};

std::array<Slot, kInterruptSlots> slots;
// Set by a run that ends with a nonzero status and not cleared here, so it outlives the slot of
// the board that failed.
std::atomic<bool> failed{false};
// A warning holds while boards stay at risk; the next board at risk gets its own.
std::atomic<int> at_risk{0};
std::atomic<bool> warned{false};
std::atomic<bool> line_open{false};
// An interrupt is ending the process.
std::atomic<bool> ending{false};

std::mutex epilogue_mutex;
// Touch the returned object only with epilogue_mutex held.
InterruptEpilogue& epilogue()
{
    static InterruptEpilogue instance;
    return instance;
}
char copies[kInterruptSlots][kNameRoom];

// Appends to a fixed buffer, dropping what does not fit.
class Text {
public:
    // One byte is set aside for the NUL; with a size of 0 nothing is ever written to `out`.
    Text(char* out, std::size_t size) : out_(out), room_(size == 0 ? 0 : size - 1)
    {
        if (size != 0) out_[0] = '\0';
    }
    Text& operator<<(std::string_view part)
    {
        for (const char c : part) {
            if (used_ == room_) break;
            out_[used_++] = c;
        }
        if (room_ != 0 || used_ != 0) out_[used_] = '\0';
        return *this;
    }
    // "sim-1, sim-2" of the boards in `phase`.
    Text& names(std::span<const InterruptBoard> boards, BoardPhase phase)
    {
        bool first = true;
        for (const InterruptBoard& board : boards) {
            if (board.phase != phase) continue;
            *this << (first ? "" : ", ") << board.name;
            first = false;
        }
        return *this;
    }

private:
    char* out_;
    std::size_t room_;
    std::size_t used_ = 0;
};

// A slot's state from `old` to `state`, with the count of boards at risk.
void change(Slot& slot, int state)
{
    // The exchange yields the old state in the same step, so each entry to and exit from AtRisk is
    // counted once, and setting AtRisk twice adds nothing.
    const int old = slot.state.exchange(state);
    const int risk = static_cast<int>(BoardPhase::AtRisk);
    if (state == risk && old != risk) at_risk.fetch_add(1);
    // fetch_sub returns the count before the subtraction: with two boards at risk the first to
    // leave gets 2 and the warning stands, the second gets 1 and clears it.
    if (old == risk && state != risk && at_risk.fetch_sub(1) == 1) warned.store(false);
}

std::size_t count(std::span<const InterruptBoard> boards, BoardPhase phase)
{
    return static_cast<std::size_t>(std::count_if(boards.begin(), boards.end(),
                                                  [&](const InterruptBoard& b) { return b.phase == phase; }));
}

}  // namespace

// Claims the first free slot. With none free, index_ stays -1 and the other methods leave the
// table alone.
InterruptSlot::InterruptSlot(std::string_view name) : index_(-1)
{
    for (std::size_t i = 0; i < slots.size(); ++i) {
        // Set anew for each slot, because a failed exchange overwrites it with the state it found.
        int free = kFree;
        if (!slots[i].state.compare_exchange_strong(free, kClaimed)) continue;
        const std::size_t length = std::min(name.size(), kNameRoom - 1);
        for (std::size_t c = 0; c < kNameRoom; ++c)
            slots[i].name[c].store(c < length ? name[c] : '\0', std::memory_order_relaxed);
        // Stored last: this publishes the slot, so a reader that sees a phase also sees the whole
        // name written with relaxed stores above.
        slots[i].state.store(static_cast<int>(BoardPhase::Untouched));
        index_ = static_cast<int>(i);
        return;
    }
}

InterruptSlot::~InterruptSlot()
{
    // Covers a run that leaves without calling end().
    if (index_ >= 0) change(slots[static_cast<std::size_t>(index_)], kFree);
}

void InterruptSlot::set(BoardPhase phase)
{
    if (index_ >= 0) change(slots[static_cast<std::size_t>(index_)], static_cast<int>(phase));
    // Told before ending is read: an interrupt that looked earlier did not see
    // this board at risk, and will end the process before its erase.
    if (phase == BoardPhase::AtRisk) {
        // If the interrupt only warns, `ending` falls and the run goes on within about 5 ms; if it
        // stops, this wait lasts until the process is gone.
        while (ending.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void InterruptSlot::end(int status)
{
    // Stored before the slot is freed, while interrupt_boards reads it after the slots: a failed
    // board that has already left the table is still known to have failed.
    if (status != 0) failed.store(true);
    if (index_ >= 0) change(slots[static_cast<std::size_t>(index_)], kFree);
    // The slot may belong to another run by now, so a later set() or the destructor must not touch
    // it.
    index_ = -1;
}

void interrupt_warning_given() { warned.store(true); }

void set_partial_line(bool open) { line_open.store(open); }

bool partial_line() { return line_open.load(); }

std::size_t interrupt_boards(std::span<InterruptBoard> boards, InterruptState& state)
{
    std::size_t found = 0;
    for (std::size_t i = 0; i < slots.size() && found < boards.size(); ++i) {
        const int state = slots[i].state.load();
        if (state < 0) continue;
        for (std::size_t c = 0; c < kNameRoom; ++c)
            copies[i][c] = slots[i].name[c].load(std::memory_order_relaxed);
        // Bounds the length scan below, whatever was read into the copy.
        copies[i][kNameRoom - 1] = '\0';
        std::size_t length = 0;
        while (copies[i][length] != '\0')
            ++length;
        boards[found++] = {static_cast<BoardPhase>(state), std::string_view(copies[i], length)};
    }
    // By name, whichever run took its slot first; in place, allocating nothing.
    for (std::size_t i = 1; i < found; ++i) {
        // Insertion sort by plain character order, so "sim-10" comes before "sim-2".
        for (std::size_t j = i; j > 0 && boards[j].name < boards[j - 1].name; --j)
            std::swap(boards[j], boards[j - 1]);
    }
    state.any_failed = failed.load();
    state.warned = warned.load();
    return found;
}

// Tries three outcomes in order: warn and go on, stop as a success, stop as interrupted. It reads
// only its arguments, so the caller has to record a warning.
InterruptReply interrupt_reply(std::span<const InterruptBoard> boards, const InterruptState& state,
                               bool new_line, char* out, std::size_t size)
{
    Text text(out, size);
    if (new_line) text << "\n";
    // One board is "the board"; of several, those a line is about are named.
    const bool one = boards.size() == 1;
    const std::size_t risky = count(boards, BoardPhase::AtRisk);
    const std::size_t in_bootloader = count(boards, BoardPhase::InBootloader);
    const std::size_t updated = count(boards, BoardPhase::Updated);

    if (risky > 0 && !state.warned) {
        if (one) {
            text << "orv-update: stopping now leaves the board in bootloader mode without its firmware; "
                    "running "
                    "orv-update again finishes the job. The update goes on; press Ctrl-C again to stop "
                    "anyway.\n";
        } else {
            text << "orv-update: stopping now leaves " << (risky == 1 ? "the board " : "the boards ");
            text.names(boards, BoardPhase::AtRisk)
                << " in bootloader mode without " << (risky == 1 ? "its" : "their")
                << " firmware; running orv-update again finishes the job. The updates go on; press Ctrl-C "
                   "again to stop anyway.\n";
        }
        // The status means nothing while `stop` is false.
        return {false, 0};
    }

    // With no boards, 0 updated would equal a size of 0, so the empty table is ruled out first and
    // ends as interrupted.
    if (!boards.empty() && updated == boards.size() && !state.any_failed) {
        if (one) {
            text << "orv-update: stopped while the board restarts; its firmware is written and verified\n";
        } else {
            text << "orv-update: stopped while the boards restart; their firmware is written and verified: ";
            text.names(boards, BoardPhase::Updated) << "\n";
        }
        return {true, static_cast<int>(ExitStatus::Ok)};
    }

    text << "orv-update: interrupted\n";
    if (one) {
        if (risky > 0) {
            text << "orv-update: the board is left in bootloader mode without its firmware; running "
                    "orv-update "
                    "again finishes the job\n";
        } else if (in_bootloader > 0) {
            text
                << "orv-update: the board is left in bootloader mode, its firmware untouched; run orv-update "
                   "again, or unplug it and plug it in again to start its firmware\n";
        } else if (updated > 0) {
            text << "orv-update: the board's firmware is written and verified; it is restarting\n";
        }
    } else {
        // Each phase gets its own line, and untouched boards get none, as they need nothing done.
        if (risky > 0) {
            text << "orv-update: left in bootloader mode without firmware (running orv-update again finishes "
                    "the job): ";
            text.names(boards, BoardPhase::AtRisk) << "\n";
        }
        if (in_bootloader > 0) {
            text
                << "orv-update: left in bootloader mode, firmware untouched (run orv-update again, or unplug "
                   "and plug in to start the firmware): ";
            text.names(boards, BoardPhase::InBootloader) << "\n";
        }
        if (updated > 0) {
            text << "orv-update: written and verified, restarting: ";
            text.names(boards, BoardPhase::Updated) << "\n";
        }
    }
    return {true, static_cast<int>(ExitStatus::Interrupted)};
}

InterruptReply decide_interrupt(bool new_line, char* out, std::size_t size)
{
    // Static, like the name copies its entries point to, so calls must not overlap.
    static InterruptBoard boards[kInterruptSlots];
    ending.store(true);
    InterruptState state;
    const std::size_t count = interrupt_boards(boards, state);
    const InterruptReply reply = interrupt_reply({boards, count}, state, new_line, out, size);
    if (!reply.stop) {
        // Remembered before `ending` falls, so the next interrupt finds the warning given unless
        // the last board at risk has left that phase meanwhile.
        interrupt_warning_given();
        ending.store(false);
    }
    return reply;
}

std::string_view interrupt_result_text(std::string_view reply)
{
    // Drops the newline put in front for `new_line`: "\norv-update: interrupted\n..." gives
    // "orv-update: interrupted". A text without a newline is returned whole.
    while (!reply.empty() && reply.front() == '\n')
        reply.remove_prefix(1);
    return reply.substr(0, reply.find('\n'));
}

void set_interrupt_epilogue(InterruptEpilogue next)
{
    std::lock_guard lock(epilogue_mutex);
    epilogue() = std::move(next);
}

void run_interrupt_epilogue(int status, std::string_view line) noexcept
{
    // Held until the process ends: the streams it writes to stay.
    epilogue_mutex.lock();
    try {
        if (epilogue()) epilogue()(status, line);
    } catch (...) {
        // Out of memory: the end goes without its last words.
    }
}

}  // namespace orv::cli
