// A simulated ORV HID bootloader: the device behind orv::HidTransport for tests,
// the demo and benchmarks.
#pragma once

#include "bootloader/protocol.hpp"
#include "device/hid_transport.hpp"
#include "sim/clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::sim {

// Program memory 0x1000..0x1FFFF (type 1), EEPROM 0xF00000, 256 bytes (type 2),
// configuration bytes 0x300000, 14 bytes (type 3).
std::vector<MemoryRegion> default_memory_map();

struct SimConfig {
    std::uint8_t family = 0x01;  // byte 2 of the query response
    // At most 6 non-overlapping regions of type 1, 2 or 3, none empty, none
    // reaching past 0xFFFFFFFF.
    std::vector<MemoryRegion> regions = default_memory_map();
    Micros erase_time = std::chrono::milliseconds(1500);
    // What one report costs on the bus in either direction.
    Micros frame_time = std::chrono::milliseconds(1);
};

// Packet numbers count every write_report that reached the device, from 0,
// over all sessions of the device (writes on a dead transport do not count).
// Answer numbers count the answers the device produced (query and get-data
// responses), from 0, over all sessions. Violations use packet numbers.
struct Faults {
    // That write_report returns false; the device never sees the packet.
    std::optional<std::uint64_t> fail_write_packet{};
    // That answer is never sent.
    std::optional<std::uint64_t> drop_answer{};
    // A GetData covering this address returns its byte with every bit flipped;
    // the memory itself keeps the right value.
    std::optional<std::uint32_t> corrupt_address{};
    // Replaces SimConfig::erase_time, e.g. to outlast the host's read time-out.
    std::optional<Micros> erase_time{};
    // The device is unplugged while that packet is written: the write fails and
    // the session ends as with detach().
    std::optional<std::uint64_t> unplug_at_packet{};
    // That many Reset packets arrive and are lost: the device stays in its
    // bootloader, as if it had never seen them. Counts down as they come.
    unsigned lost_resets = 0;
};

// Device state: memory, busy time, pending answers, counters, violations and
// faults. The device is attached when constructed. A transport from open() is
// bound to the session in which it was opened; once that session has ended
// (Reset, detach, unplug fault) it fails every write and read, even after a
// later attach(). Opening a transport drops answers and a short Program that
// an earlier transport left behind. Transports must not outlive the device.
// Thread-safe; the clock is slept on with the device unlocked.
//
// Packets are checked strictly. A packet that breaks the command layout is
// recorded as a violation and otherwise ignored: memory stays untouched and no
// answer is sent. A Program of fewer than 56 bytes is committed only by the
// ProgramComplete that must follow it.
class SimBootloader {
public:
    explicit SimBootloader(Clock& clock, SimConfig config = {});
    ~SimBootloader();
    SimBootloader(const SimBootloader&) = delete;
    SimBootloader& operator=(const SimBootloader&) = delete;

    // A transport for the current session, or null while detached.
    std::unique_ptr<HidTransport> open();

    bool attached() const;
    // Enumerates again (e.g. the board restarted into its bootloader): a new
    // session starts with no answers pending. No effect while attached.
    void attach();
    // Unplugs: the session ends, pending answers and an uncommitted short
    // Program are lost.
    void detach();

    // Called after a Reset has ended the session, on the thread that wrote it,
    // with the device unlocked (the hook may call attach(), open(), ...).
    void set_on_reset(std::function<void()> hook);

    void set_faults(const Faults& faults);
    Faults faults() const;

    // Bytes of one region; throws std::out_of_range unless the range lies
    // wholly inside one region.
    std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length) const;

    // "packet N: reason", in order.
    std::vector<std::string> violations() const;

    std::uint64_t packets_received() const;                        // also the next packet number
    std::uint64_t command_count(BootloaderCommand command) const;  // packets acted on
    std::uint64_t answers_sent() const;
    std::uint64_t sessions_ended() const;

    const SimConfig& config() const { return config_; }
    Clock& clock() const { return clock_; }

private:
    class Transport;

    struct Bank {
        MemoryRegion region;
        std::vector<std::uint8_t> bytes;
    };
    struct Answer {
        HidReport report;
        Micros due;
    };
    struct PendingWrite {
        std::uint32_t address = 0;
        std::vector<std::uint8_t> data;
        std::uint64_t packet = 0;
    };

    bool write(std::uint64_t session, const HidReport& packet);
    std::optional<HidReport> read(std::uint64_t session, std::uint32_t timeout_ms);

    bool live(std::uint64_t session) const { return attached_ && session == session_; }
    void end_session();
    // Acts on one packet that arrived at `arrival`; true when it was a Reset.
    bool process(std::uint64_t index, const HidReport& packet, Micros arrival);
    std::optional<std::string> check(const HidReport& packet) const;
    void commit(const PendingWrite& write);
    void answer(const HidReport& report, Micros ready);
    Bank* bank_for(std::uint64_t address, std::uint64_t length);
    const Bank* bank_for(std::uint64_t address, std::uint64_t length) const;

    Clock& clock_;
    const SimConfig config_;

    mutable std::mutex mutex_;
    std::vector<Bank> banks_;
    bool attached_ = true;
    std::uint64_t session_ = 0;
    std::uint64_t sessions_ended_ = 0;
    Micros busy_until_{0};
    std::deque<Answer> answers_;
    std::optional<PendingWrite> pending_;
    Faults faults_;
    std::function<void()> on_reset_;
    std::vector<std::string> violations_;
    std::uint64_t packets_ = 0;
    std::uint64_t answers_produced_ = 0;
    std::uint64_t answers_sent_ = 0;
    std::array<std::uint64_t, 256> command_counts_{};
};

}  // namespace orv::sim
