#include "app/cli/command.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/output.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace orv::cli {
namespace {

// The options as CLI11 fills them in.
struct Options {
    std::string file;
    std::string hex;
    bool simulate = false;
    bool fast = false;
    int boards = 1;
    bool list = false;
    bool json = false;
    bool quiet = false;
    bool yes = false;
    std::string board;
    bool all = false;
    bool watch = false;
    int count = 0;
    std::string read;
    std::string verify;
    std::string report;
    std::string report_format = "json";
    std::string operator_name;
};

// A count: digits only, from `low` to `high`, told in words a person reads
// rather than as a floating-point range.
CLI::Validator whole_number(long long low, long long high)
{
    const std::string range =
        high == std::numeric_limits<int>::max()
            ? "a whole number of " + std::to_string(low) + " or more"
            : "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& value) -> std::string {
            const bool digits = !value.empty() && value.size() <= 18
                                && value.find_first_not_of("0123456789") == std::string::npos;
            const long long number = digits ? std::stoll(value) : -1;
            if (!digits || number < low || number > high) return "give " + range + ", not '" + value + "'";
            return {};
        },
        "", "WHOLE_NUMBER");
}

std::string help_footer()
{
    return std::string("With no FILE, the bundled firmware (version " ORV_BUNDLED_FIRMWARE_VERSION
                       ") is written. With more than one board\n"
                       "attached, choose one with --board or update them all with --all.\n\n")
           + exit_status_help()
           + "\nEnvironment:\n  NO_COLOR  when set and not empty, no colour on the terminal\n"
             "  TERM      dumb: plain progress lines instead of the bar, and no colour\n";
}

Command command_of(const Options& options)
{
    Command command;
    command.operation = options.list              ? Operation::List
                        : !options.read.empty()   ? Operation::Read
                        : !options.verify.empty() ? Operation::Verify
                                                  : Operation::Update;
    command.scope = options.all ? Scope::All : options.watch ? Scope::Watch : Scope::One;
    switch (command.operation) {
    case Operation::Read: command.file = options.read; break;
    case Operation::Verify: command.file = options.verify; break;
    default: command.file = !options.file.empty() ? options.file : options.hex; break;
    }
    command.board = options.board;
    command.count = options.count;
    command.simulate = options.simulate;
    command.fast = options.fast;
    command.boards = options.boards;
    command.json = options.json;
    command.quiet = options.quiet;
    command.yes = options.yes;
    command.report = options.report;
    command.report_csv = options.report_format == "csv";
    command.operator_name = options.operator_name;
    return command;
}

int print_to(std::FILE* file, const std::string& text)
{
    Stream stream(file);
    stream.write(text);
    stream.flush();
    return stream.failed() ? static_cast<int>(ExitStatus::OutputFailed) : 0;
}

}  // namespace

Parsed parse_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    Options options;
    // An unset variable in a script ("--read $OUT") must not fall back on a default.
    const CLI::Validator not_empty(
        [](std::string& value) { return value.empty() ? std::string("the value is empty") : std::string(); },
        "", "NOT_EMPTY");
    CLI::App app("Writes firmware into an ORV board and restarts it.", "orv-update");
    // "/path/fw.hex" is a file everywhere, never a Windows-style "/option".
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("orv-update " ORV_VERSION
                                                  "\nbundled firmware " ORV_BUNDLED_FIRMWARE_VERSION));
    // Options that name a file or a board; none may be empty.
    const auto name_option = [&](const char* name, std::string& value, const char* help, const char* type) {
        return app.add_option(name, value, help)->type_name(type)->check(not_empty);
    };
    name_option("FILE", options.file, "the Intel HEX firmware to write", "");
    auto* hex = name_option("--hex", options.hex, "the same as FILE", "FILE");
    auto* simulate = app.add_flag("--simulate", options.simulate, "update a simulated board instead");
    app.add_flag("--fast", options.fast, "with --simulate: run on virtual time, so the update ends at once")
        ->needs(simulate);
    app.add_option("--boards", options.boards, "with --simulate: simulate N boards, at sim-1 to sim-N")
        ->type_name("N")
        ->check(whole_number(1, 16))
        ->needs(simulate);
    auto* list =
        app.add_flag("--list", options.list, "list the attached boards: mode, device node, USB location");
    auto* board = name_option("--board", options.board,
                              "only the board at this USB location (e.g. 1-2.3) or with this serial number",
                              "LOCATION|SERIAL");
    auto* all = app.add_flag("--all", options.all, "update every attached board at once");
    auto* watch = app.add_flag("--watch", options.watch,
                               "wait for boards and update each one as it is plugged in, until Ctrl-C");
    app.add_option("--count", options.count, "with --watch: stop after N boards")
        ->type_name("N")
        ->check(whole_number(1, std::numeric_limits<int>::max()))
        ->needs(watch);
    auto* read = name_option("--read", options.read,
                             "read the board's program memory (program memory only) into an Intel HEX file",
                             "OUT.hex");
    auto* verify = name_option("--verify", options.verify,
                               "compare the board with an Intel HEX file without erasing or writing anything",
                               "FILE.hex");
    auto* json = app.add_flag("--json", options.json, "one JSON object per line for every event, on stdout");
    app.add_flag("--quiet,-q", options.quiet, "print the result line only")->excludes(json);
    app.add_flag("--yes,-y", options.yes,
                 "in a console window of its own (orv-update.exe opened from Explorer): start without "
                 "asking and close without waiting for Enter");
    auto* report = name_option("--report", options.report,
                               "append one station record per board and operation to FILE (JSON lines, or "
                               "CSV with --report-format csv); other orv-update processes may share it",
                               "FILE");
    app.add_option("--report-format", options.report_format, "with --report: json (the default) or csv")
        ->type_name("json|csv")
        ->check(CLI::Validator(
            [](std::string& value) {
                return value == "json" || value == "csv" ? std::string()
                                                         : "give json or csv, not '" + value + "'";
            },
            "", "FORMAT"))
        ->needs(report);
    name_option("--operator", options.operator_name,
                "with --report: the operator's name in the records (default: the user's login name)", "NAME")
        ->needs(report);
    report->excludes(list);
    all->excludes(watch)->excludes(board)->excludes(list)->excludes(read)->excludes(verify);
    watch->excludes(board)->excludes(list)->excludes(read)->excludes(verify);
    read->excludes(verify)->excludes(list);
    verify->excludes(list);
    app.footer(help_footer());

    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    std::reverse(rest.begin(), rest.end());  // CLI11 takes them from the back
    try {
        app.parse(rest);
        if (!options.file.empty() && hex->count() > 0) {
            throw CLI::ValidationError("FILE", "give the firmware either as FILE or with --hex, not both");
        }
        if ((!options.file.empty() || hex->count() > 0) && (read->count() > 0 || verify->count() > 0)) {
            throw CLI::ValidationError("FILE", "--read and --verify take their own file; give no other");
        }
    } catch (const CLI::CallForHelp&) {
        return {std::nullopt, print_to(out, app.help()), std::nullopt};
    } catch (const CLI::CallForVersion& version) {
        return {std::nullopt, print_to(out, std::string(version.what()) + "\n"), std::nullopt};
    } catch (const CLI::ParseError& error) {
        const std::string line = "orv-update: " + std::string(error.what());
        print_to(err, line + "\nRun 'orv-update --help' for usage.\n");
        Parsed parsed{std::nullopt, static_cast<int>(ExitStatus::Usage), std::nullopt};
        if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--json") != args.end()) {
            parsed.json_usage_error = line;
        }
        return parsed;
    }
    return {command_of(options), 0, std::nullopt};
}

}  // namespace orv::cli
