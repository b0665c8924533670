// What orv-update was asked to do: its arguments parsed into a plain value.
#pragma once

#include "firmware/digest.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace orv::cli {

enum class Operation {
    Update,  // write the firmware
    Read,    // --read: program memory into a file
    Verify,  // --verify: compare with a file
    List,    // --list
};

// Which boards an operation runs on.
enum class Scope {
    One,    // the one attached, or the one --board names
    All,    // --all: every attached board at once
    Watch,  // --watch: each board as it is plugged in
};

struct Command {
    Operation operation = Operation::Update;
    Scope scope = Scope::One;
    // The firmware of an update or a verify (empty: the bundled firmware,
    // for an update only), or the file --read writes.
    std::string file;
    std::string board;  // --board LOCATION|SERIAL; empty: none given
    int count = 0;      // --watch --count N; 0: until stopped
    bool simulate = false;
    bool fast = false;
    int boards = 1;  // --simulate --boards N
    bool json = false;
    bool quiet = false;
    bool yes = false;     // --yes: never ask or wait, even in a console window of its own
    bool doctor = false;  // --doctor: check the way to the boards instead
    // Every --board given; with more than one, the run is that of --all on
    // those boards.
    std::vector<std::string> chosen;
    int max_parallel = 8;  // --max-parallel: boards run at once
    int retries = 0;       // --retry: further tries of a failure that may pass
    // The arguments as given, args[0] the program: the summary's retry command.
    std::vector<std::string> arguments;
    std::optional<Sha256> expect_sha256;    // --expect-sha256: the firmware's text must have it
    std::vector<std::string> trusted_keys;  // --trusted-key files, in their order
    std::string report;                     // --report FILE: station records appended; empty: none
    bool report_csv = false;                // --report-format csv
    std::string operator_name;              // --operator NAME; empty: the user's login name
};

// A command, or the exit status of a run that ended in the parsing: --help
// and --version (written to `out`), or bad usage (the diagnostic on `err`).
struct Parsed {
    std::optional<Command> command;
    int status = 0;
    // Bad usage with --json among the arguments: the diagnostic's first line,
    // for the result object that still ends stdout.
    std::optional<std::string> json_usage_error;
};

// args[0] is the program name. Throws only when memory runs out.
Parsed parse_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace orv::cli
