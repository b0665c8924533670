// Query, erase, program, read back and reset: flash_image and BootloaderError.
#pragma once

#include "bootloader/protocol.hpp"
#include "bootloader/stage.hpp"
#include "device/hid_transport.hpp"
#include "firmware/intel_hex.hpp"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv {

enum class BootloaderStage : std::int32_t {
    Query = 0,
    Erase = 1,
    Program = 2,
    GetData = 3,
    Verify = 4,
};

class BootloaderError : public std::runtime_error {
public:
    BootloaderError(BootloaderStage stage, std::uint32_t address, const char* message)
        : std::runtime_error(message), stage(stage), address(address)
    {
    }

    BootloaderStage stage;
    std::uint32_t address;  // first address of the chunk in hand; 0 for Query and Erase
};

// (fraction 0.0 .. 1.0 of the flash procedure, status message)
using ProgressCallback = std::function<void(float, const std::string&)>;

// Read time-out for every answer the procedure waits for.
inline constexpr std::uint32_t kBootloaderReadTimeoutMs = 5000;

// Thrown by a MemoryCheck to stop the procedure before the erase; what() is
// the reason, for the user.
class FlashRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sees the board's memory regions between the query and the erase. Throwing
// FlashRefused ends the procedure there: nothing has been erased, and the
// board is sent a Reset so that it runs its application again.
using MemoryCheck = std::function<void(const std::vector<MemoryRegion>&)>;

// Writes the image into the board's program-memory regions, reads every written
// chunk back and compares it, then resets the board. Throws BootloaderError on
// the first failure, after which nothing more is sent. An empty check is no check.
// An odd-length segment is padded with 0xFF, or with the next segment's first
// byte when that segment starts right behind it.
void flash_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress);
void flash_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress,
                 const MemoryCheck& check);
// The same, telling `stage` each stage (Querying, Erasing, Writing, Verifying,
// Resetting) and the image bytes of each data pass.
void flash_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress,
                 const MemoryCheck& check, const StageFn& stage);

// Sends a Query and decodes the answer's regions: the first step of every
// procedure. Throws BootloaderError (Query) when either fails.
std::vector<MemoryRegion> query_memory_map(HidTransport& transport);

// Compares the board's program memory with the image without erasing or
// writing: the same chunks as flash_image reads back (the fill byte of an odd
// segment included), then a Reset. A difference throws BootloaderError with
// stage Verify and the first differing address itself, after a Reset.
// Its stages: Querying, Verifying (image bytes), Resetting.
void verify_image(const FirmwareImage& image, HidTransport& transport, const ProgressCallback& progress,
                  const StageFn& stage = {});

}  // namespace orv
