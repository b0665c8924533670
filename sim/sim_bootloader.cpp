/*
 * Acts as a HID bootloader that takes command packets, keeps the memory they act on and queues
 * timed answers. A Transport passes each packet to write, which spends the transfer time on the
 * clock and then calls process; check refuses malformed packets there, and the refusals are
 * recorded as violations. Query and GetData put reports in answers_ through answer, and read hands
 * them out once they are due. One mutex guards all changing state and is released during every
 * sleep, so the session number is checked again afterwards. Ending a session kills its handles but
 * leaves the memory banks as they are.
 */
#include "sim/sim_bootloader.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace orv::sim {
namespace {

constexpr std::uint8_t kProgramMemory = 1;
constexpr std::uint8_t kEndOfRegions = 0xFF;

// Text beyond 159 characters is cut off. The arguments pass through C varargs, which is why
// callers cast them to the exact types the pattern names.
template <typename... Args>
std::string format(const char* pattern, Args... args)
{
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, pattern, args...);
    return buffer;
}

// Lowest byte first: 00 10 00 00 reads as 0x1000. Each byte is widened before its shift so that
// the top one cannot run into an int's sign bit.
std::uint32_t get_le32(const HidReport& report, std::size_t offset)
{
    return static_cast<std::uint32_t>(report[offset]) | static_cast<std::uint32_t>(report[offset + 1]) << 8
           | static_cast<std::uint32_t>(report[offset + 2]) << 16
           | static_cast<std::uint32_t>(report[offset + 3]) << 24;
}

void put_le32(HidReport& report, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        report[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Summed in 64 bits, because a region may end exactly at 0x100000000, which would be 0 in 32 bits.
std::uint64_t end_of(const MemoryRegion& region) { return std::uint64_t{region.address} + region.length; }

// What the board held before this update: anything but erased flash.
std::uint8_t old_content(std::uint8_t type, std::size_t offset)
{
    // The remainder of 255 lies in 0..254, so 0xFF never occurs and a skipped erase shows. For
    // type 1, offset 0 gives 11 + 64 = 75 and offset 1 gives 112.
    return static_cast<std::uint8_t>((offset * 37 + 11 + type * 64) % 255);
}

std::vector<std::uint8_t> initial_bytes(const MemoryRegion& region)
{
    std::vector<std::uint8_t> bytes(region.length);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = old_content(region.type, i);
    }
    return bytes;
}

void validate(const SimConfig& config)
{
    if (config.regions.size() > kMaxRegions) {
        throw std::invalid_argument("a query response holds at most 6 memory regions");
    }
    for (std::size_t i = 0; i < config.regions.size(); ++i) {
        const auto& region = config.regions[i];
        if (region.type < 1 || region.type > 3) {
            throw std::invalid_argument("memory region type must be 1, 2 or 3");
        }
        if (region.length == 0 || end_of(region) > 0x1'0000'0000ULL) {
            throw std::invalid_argument("memory region must be non-empty and end by 0xFFFFFFFF");
        }
        for (std::size_t j = 0; j < i; ++j) {
            const auto& other = config.regions[j];
            // The ends are exclusive, so a region ending at 0x2000 and another starting there may
            // stand side by side. Without overlaps, an address belongs to at most one bank and the
            // order of the search in bank_for does not matter.
            if (region.address < end_of(other) && other.address < end_of(region)) {
                throw std::invalid_argument("memory regions overlap");
            }
        }
    }
    if (config.erase_time.count() < 0 || config.frame_time.count() < 0) {
        throw std::invalid_argument("negative simulated duration");
    }
}

// Lets the constructor check the configuration in its initialiser list, so a bad one throws before
// any bank is filled.
SimConfig validated(SimConfig config)
{
    validate(config);
    return config;
}

}  // namespace

std::vector<MemoryRegion> default_memory_map()
{
    return {
        {1, 0x1000, 0x1F000},
        {2, 0xF00000, 256},
        {3, 0x300000, 14},
    };
}

// A handle belongs to the session it was opened in and stays dead after a detach, even once the
// device is attached again. It refers to the device and must not outlive it.
class SimBootloader::Transport final : public HidTransport {
public:
    Transport(SimBootloader& device, std::uint64_t session) : device_(device), session_(session) {}

    bool write_report(const HidReport& report) override { return device_.write(session_, report); }

    std::optional<HidReport> read_report(std::uint32_t timeout_ms) override
    {
        return device_.read(session_, timeout_ms);
    }

private:
    SimBootloader& device_;
    const std::uint64_t session_;
};

SimBootloader::SimBootloader(Clock& clock, SimConfig config)
    : clock_(clock), config_(validated(std::move(config)))
{
    banks_.reserve(config_.regions.size());
    for (const auto& region : config_.regions) {
        banks_.push_back({region, initial_bytes(region)});
    }
}

SimBootloader::~SimBootloader() = default;

std::unique_ptr<HidTransport> SimBootloader::open()
{
    std::lock_guard lock(mutex_);
    if (!attached_) {
        return nullptr;
    }
    // A new handle starts a new conversation: like the HID class driver, it sees
    // only answers to its own requests, and a short Program left by an earlier
    // host without its ProgramComplete is abandoned rather than held against
    // this one.
    answers_.clear();
    pending_.reset();
    // session_ is not raised here, so an older handle from the same attachment still works and
    // shares the one answer queue.
    return std::make_unique<Transport>(*this, session_);
}

bool SimBootloader::attached() const
{
    std::lock_guard lock(mutex_);
    return attached_;
}

void SimBootloader::attach()
{
    std::lock_guard lock(mutex_);
    if (attached_) {
        return;
    }
    attached_ = true;
    busy_until_ = Micros(0);  // a restart abandons whatever the board was doing
}

void SimBootloader::detach()
{
    std::lock_guard lock(mutex_);
    // A second detach changes nothing, so sessions_ended_ counts real ends only.
    if (attached_) {
        end_session();
    }
}

void SimBootloader::set_on_reset(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    on_reset_ = std::move(hook);
}

void SimBootloader::set_faults(const Faults& faults)
{
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

Faults SimBootloader::faults() const
{
    std::lock_guard lock(mutex_);
    return faults_;
}

std::vector<std::uint8_t> SimBootloader::read_memory(std::uint32_t address, std::size_t length) const
{
    std::lock_guard lock(mutex_);
    // The range must lie within one region; one that runs across two adjoining regions throws as
    // well.
    const Bank* bank = bank_for(address, length);
    if (bank == nullptr) {
        throw std::out_of_range("range outside every simulated memory region");
    }
    const auto offset = static_cast<std::ptrdiff_t>(address - bank->region.address);
    return {bank->bytes.begin() + offset, bank->bytes.begin() + offset + static_cast<std::ptrdiff_t>(length)};
}

std::vector<std::string> SimBootloader::violations() const
{
    std::lock_guard lock(mutex_);
    return violations_;
}

std::uint64_t SimBootloader::packets_received() const
{
    std::lock_guard lock(mutex_);
    return packets_;
}

std::uint64_t SimBootloader::command_count(BootloaderCommand command) const
{
    std::lock_guard lock(mutex_);
    return command_counts_[static_cast<std::uint8_t>(command)];
}

std::uint64_t SimBootloader::answers_sent() const
{
    std::lock_guard lock(mutex_);
    return answers_sent_;
}

std::uint64_t SimBootloader::sessions_ended() const
{
    std::lock_guard lock(mutex_);
    return sessions_ended_;
}

// True means the packet reached the device, not that it was accepted: a refused packet also
// returns true and shows up only in violations. False means a dead session or a failed transfer.
bool SimBootloader::write(std::uint64_t session, const HidReport& packet)
{
    std::unique_lock lock(mutex_);
    if (!live(session)) {
        return false;
    }
    // Numbers start at 0 and a failed write uses one up too, so a fault set for packet 2 hits the
    // third write and lets a retry through.
    const std::uint64_t index = packets_++;
    if (faults_.unplug_at_packet == index) {
        end_session();
        return false;
    }
    if (faults_.fail_write_packet == index) {
        return false;
    }

    const Micros arrival = clock_.now() + config_.frame_time;
    lock.unlock();
    clock_.sleep_until(arrival);
    lock.lock();
    if (!live(session)) {
        return false;  // unplugged during the transfer
    }
    if (!process(index, packet, arrival)) {
        return true;
    }
    end_session();
    // Copied under the lock, so a set_on_reset at the same moment cannot change the function while
    // it runs. The call comes after the unlock, which leaves the hook free to call back into this
    // device.
    const auto hook = on_reset_;
    lock.unlock();
    if (hook) {
        hook();
    }
    return true;
}

std::optional<HidReport> SimBootloader::read(std::uint64_t session, std::uint32_t timeout_ms)
{
    std::unique_lock lock(mutex_);
    if (!live(session)) {
        return std::nullopt;
    }
    // The multiplication is done in Micros::rep because a long timeout in microseconds overflows
    // 32 bits: 5000000 ms is 5000000000 us.
    const Micros deadline = clock_.now() + Micros(Micros::rep{timeout_ms} * 1000);
    // The choice is made on entry. With a deadline of 2000, an answer due at 1800 is returned at
    // 1800, while one due at 2500 costs the full wait and stays for a later read.
    if (answers_.empty() || answers_.front().due > deadline) {
        lock.unlock();
        clock_.sleep_until(deadline);
        return std::nullopt;  // an answer due later stays queued, as in the device's IN buffer
    }
    const Micros due = answers_.front().due;
    lock.unlock();
    clock_.sleep_until(due);
    lock.lock();
    // During the sleep the session may have ended, another reader may have taken the answer, or
    // open may have emptied the queue.
    if (!live(session) || answers_.empty()) {
        return std::nullopt;
    }
    const HidReport report = answers_.front().report;
    answers_.pop_front();
    return report;
}

// The caller must hold the lock. Raising session_ is what makes live fail for the existing
// handles.
void SimBootloader::end_session()
{
    attached_ = false;
    ++session_;
    ++sessions_ended_;
    answers_.clear();
    pending_.reset();
}

// Runs with the lock held and returns true only for a Reset that takes effect, which tells write
// to end the session and call the hook.
bool SimBootloader::process(std::uint64_t index, const HidReport& packet, Micros arrival)
{
    if (auto reason = check(packet)) {
        violations_.push_back(format("packet %llu: ", static_cast<unsigned long long>(index)) + *reason);
        return false;
    }
    const auto command = static_cast<BootloaderCommand>(packet[0]);
    // A short Program must be followed directly by ProgramComplete. Any other valid command is
    // itself refused, and the waiting bytes are dropped without reaching memory. A malformed
    // packet has already returned above and leaves them waiting.
    if (pending_ && command != BootloaderCommand::ProgramComplete) {
        violations_.push_back(format(
            "packet %llu: Program of %u bytes at 0x%08X (packet %llu) not followed by ProgramComplete",
            static_cast<unsigned long long>(index), static_cast<unsigned>(pending_->data.size()),
            static_cast<unsigned>(pending_->address), static_cast<unsigned long long>(pending_->packet)));
        pending_.reset();
        return false;
    }
    ++command_counts_[packet[0]];

    // Commands queue up behind a running erase.
    const Micros start = std::max(arrival, busy_until_);
    const std::uint32_t address = get_le32(packet, kPacketAddressOffset);
    const std::uint8_t size = packet[kPacketSizeOffset];

    switch (command) {
    case BootloaderCommand::Query: {
        HidReport response{};
        response[0] = packet[0];
        response[1] = static_cast<std::uint8_t>(kMaxPacketData);
        response[2] = config_.family;
        std::size_t offset = kQueryRegionOffset;
        // Each record holds a type byte, then the address and the length as four bytes each.
        for (const auto& bank : banks_) {
            response[offset] = bank.region.type;
            put_le32(response, offset + 1, bank.region.address);
            put_le32(response, offset + 5, bank.region.length);
            offset += kRegionRecordSize;
        }
        // The end marker is written only when there is room for another record; a full table ends
        // without one.
        if (banks_.size() < kMaxRegions) {
            response[offset] = kEndOfRegions;
        }
        answer(response, start + config_.frame_time);
        break;
    }
    case BootloaderCommand::Erase:
        // The bytes change at once and only the time is deferred. If an erase arrives at 1000 and
        // takes 500, a GetData arriving at 1200 starts at 1500 and its answer is ready one
        // frame_time later.
        busy_until_ = start + faults_.erase_time.value_or(config_.erase_time);
        for (auto& bank : banks_) {
            if (bank.region.type == kProgramMemory) {
                std::fill(bank.bytes.begin(), bank.bytes.end(), std::uint8_t{0xFF});
            }
        }
        break;
    case BootloaderCommand::Program: {
        // The data sits at the end of the report, so a 4-byte Program carries it in the last four
        // bytes.
        PendingWrite write{address, std::vector<std::uint8_t>(packet.end() - size, packet.end()), index};
        // A full packet is written at once, while a shorter one waits for its ProgramComplete.
        if (size < kMaxPacketData) {
            pending_ = std::move(write);
        } else {
            commit(write);
        }
        break;
    }
    case BootloaderCommand::ProgramComplete:
        if (pending_) {
            commit(*pending_);
            pending_.reset();
        }
        break;
    case BootloaderCommand::GetData: {
        HidReport response{};
        response[0] = packet[0];
        put_le32(response, kPacketAddressOffset, address);
        response[kPacketSizeOffset] = size;
        // No null test is needed, since check has already refused any range outside the banks.
        const Bank& bank = *bank_for(address, size);
        const auto* source = bank.bytes.data() + (address - bank.region.address);
        const std::size_t first = response.size() - size;
        for (std::size_t i = 0; i < size; ++i) {
            response[first + i] = source[i];
            // Only the answer is altered, not the bank, so read_memory still shows the true byte.
            // Flipping all eight bits guarantees a difference.
            if (faults_.corrupt_address == address + i) {
                response[first + i] ^= 0xFF;
            }
        }
        answer(response, start + config_.frame_time);
        break;
    }
    case BootloaderCommand::Reset:
        // With lost_resets at 2, the first two Resets are ignored and the third ends the session.
        if (faults_.lost_resets == 0) return true;
        --faults_.lost_resets;
        return false;
    }
    return false;
}

std::optional<std::string> SimBootloader::check(const HidReport& packet) const
{
    const char* name = command_name(packet[0]);
    if (name == nullptr) {
        return format("unknown command 0x%02X", static_cast<unsigned>(packet[0]));
    }
    const auto first_nonzero = [&](std::size_t from, std::size_t to) -> std::optional<std::string> {
        for (std::size_t i = from; i < to; ++i) {
            if (packet[i] != 0) {
                return format("%s byte %u is 0x%02X, must be 0", name, static_cast<unsigned>(i),
                              static_cast<unsigned>(packet[i]));
            }
        }
        return std::nullopt;
    };

    const auto command = static_cast<BootloaderCommand>(packet[0]);
    // These commands carry no address, size or data, so every byte from the address field on must
    // be 0.
    if (command != BootloaderCommand::Program && command != BootloaderCommand::GetData) {
        return first_nonzero(kPacketAddressOffset, packet.size());
    }
    const std::uint8_t size = packet[kPacketSizeOffset];
    if (size == 0 || size > kMaxPacketData) {
        return format("%s size %u outside 1..56", name, static_cast<unsigned>(size));
    }
    const std::uint32_t address = get_le32(packet, kPacketAddressOffset);
    if (bank_for(address, size) == nullptr) {
        return format("%s of %u bytes at 0x%08X outside every memory region", name,
                      static_cast<unsigned>(size), static_cast<unsigned>(address));
    }
    // In a Program, the padding between the header and the data at the end must be 0; in a
    // GetData, everything after the header must be.
    const std::size_t data_end = command == BootloaderCommand::Program ? packet.size() - size : packet.size();
    return first_nonzero(kPacketDataOffset, data_end);
}

void SimBootloader::commit(const PendingWrite& write)
{
    Bank& bank = *bank_for(write.address, write.data.size());
    auto* target = bank.bytes.data() + (write.address - bank.region.address);
    for (std::size_t i = 0; i < write.data.size(); ++i) {
        // Flash programming only clears bits; other memory kinds take the byte as is.
        target[i] = bank.region.type == kProgramMemory ? static_cast<std::uint8_t>(target[i] & write.data[i])
                                                       : write.data[i];
    }
}

void SimBootloader::answer(const HidReport& report, Micros ready)
{
    // Dropped answers take a number as well, so the fault hits a single answer; answers_sent_
    // leaves it out.
    const std::uint64_t index = answers_produced_++;
    if (faults_.drop_answer == index) {
        return;
    }
    ++answers_sent_;
    answers_.push_back({report, ready});
}

SimBootloader::Bank* SimBootloader::bank_for(std::uint64_t address, std::uint64_t length)
{
    // as_const selects the const overload, without which this would call itself. The cast back is
    // sound because this object is not const here.
    return const_cast<Bank*>(std::as_const(*this).bank_for(address, length));
}

const SimBootloader::Bank* SimBootloader::bank_for(std::uint64_t address, std::uint64_t length) const
{
    for (const auto& bank : banks_) {
        if (bank.region.address <= address && address + length <= end_of(bank.region)) {
            return &bank;
        }
    }
    return nullptr;
}

}  // namespace orv::sim
