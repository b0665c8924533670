// Reading a board's program memory back: every byte of its program-memory
// regions, as a firmware image.
#pragma once

#include "bootloader/flash.hpp"

namespace orv {

// Above this much program memory a query answer is taken for garbage rather
// than read for minutes.
inline constexpr std::uint64_t kMaxReadBytes = 16u << 20;

// Queries the board, reads each program-memory (type 1) region with GetData
// requests of up to 56 bytes, one segment per region in the board's order,
// then resets the board. Its stages: Querying, Reading (bytes of program
// memory), Resetting. Throws BootloaderError: Query for a failed query
// (and for a map of more than kMaxReadBytes), GetData for a request or an
// answer that fails.
FirmwareImage read_program_memory(HidTransport& transport, const ProgressCallback& progress,
                                  const StageFn& stage = {});

}  // namespace orv
