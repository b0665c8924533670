// The claim on one board across processes: a lock file per USB location.
#pragma once

#include "device/device_access.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace orv {

// Where the lock files live: Debian keeps /run/lock on tmpfs, writable by
// everyone and sticky, so one user's run keeps another's away and nothing
// outlives a reboot.
inline const std::filesystem::path kBoardLockDir = "/run/lock";

// The lock file of the board at `location`: dir/orv-update-<location>.lock,
// every character other than letters, digits, '.', '-' and '_' made '_'.
std::filesystem::path board_lock_path(const std::filesystem::path& dir, const std::string& location);

// An exclusive, non-blocking flock on the board's lock file, held until the
// hold is destroyed or the process ends (however it ends). The file is
// created when missing (mode 0644 whatever the umask: flock needs only
// reading, so other users can lock it too) and never removed: removing it
// would let a third run lock a new file while the second still waits on the
// old one. A refusal names the holding process, as /proc/locks tells it.
// A null hold, not busy, when the directory cannot hold the file (missing,
// read-only, not permitted): the nodes' own locks still keep runs apart
// while a node is open.
HoldOutcome hold_board_at(const std::filesystem::path& dir, const std::string& location);

// The boards whose lock files in `dir` are held right now (this process's
// holds included), by location, with their holders; found in /proc/locks,
// so looking takes no lock that could refuse a run starting meanwhile.
std::vector<BoardClaim> board_claims_at(const std::filesystem::path& dir);

// Which process holds an exclusive flock on the file (device, inode), by
// /proc/locks at `proc_locks`: "process 4711", or empty when none does or it
// cannot be told.
std::string flock_holder(const std::filesystem::path& proc_locks, std::uint64_t device, std::uint64_t inode);

}  // namespace orv
