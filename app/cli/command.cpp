/*
 * Turns the argument list into a Command, or into an exit status when there is nothing to run:
 * help, version or bad usage. CLI11 fills an Options struct through references, validators check
 * values as they are read, and rules between options are mostly declared with needs and excludes.
 * Rules that depend on FILE or --doctor are tested by hand after the parse and thrown as the same
 * kind of error, so one handler reports both. command_of then maps the checked Options to a
 * Command and relies on those checks having passed.
 */
#include "app/cli/command.hpp"

#include "app/cli/exit_status.hpp"
#include "app/cli/output.hpp"
#include "app/cli/production_line.hpp"
#include "app/cli/trust.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#ifndef ORV_VERSION
#define ORV_VERSION "unknown"
#endif

namespace orv::cli {
namespace {

// The options as CLI11 fills them in.
struct Options {
    // An empty string means the option was not given. That holds because parse_command refuses
    // empty values for the options that name files, boards or the operator.
    std::string file;
    std::string hex;
    bool simulate = false;
    bool fast = false;
    int boards = 1;
    bool list = false;
    bool json = false;
    bool quiet = false;
    bool yes = false;
    std::vector<std::string> board;
    int max_parallel = kDefaultMaxParallel;
    int retries = 0;
    bool all = false;
    bool watch = false;
    // 0 means --count was not given; the option itself accepts 1 or more.
    int count = 0;
    std::string read;
    std::string verify;
    bool doctor = false;
    std::string expect_sha256;
    std::vector<std::string> trusted_keys;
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
            // Any number of 18 digits fits in a long long, so stoll cannot throw out_of_range. For
            // whole_number(1, 16), "17" is all digits but above high and is refused, while "-1"
            // and "1.5" fail the digit test. To CLI11 an empty return means the value is valid.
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
    // parse_command has already refused any two of --list, --read and --verify together, so the
    // order of these tests does not matter in practice. --doctor leaves the operation at Update,
    // which is why run_operation must test command.doctor first.
    command.operation = options.list              ? Operation::List
                        : !options.read.empty()   ? Operation::Read
                        : !options.verify.empty() ? Operation::Verify
                                                  : Operation::Update;
    command.scope = options.all ? Scope::All : options.watch ? Scope::Watch : Scope::One;
    switch (command.operation) {
    case Operation::Read: command.file = options.read; break;
    case Operation::Verify: command.file = options.verify; break;
    // FILE and --hex do not both hold a value here, as parse_command has refused that. With
    // neither, the name stays empty, which for an update means the bundled firmware.
    default: command.file = !options.file.empty() ? options.file : options.hex; break;
    }
    command.chosen = options.board;
    if (!options.board.empty()) command.board = options.board.front();
    // Must follow the scope assignment above, which it overrides: two --board values run as a
    // group, while a single one stays a one-board run through command.board.
    if (options.board.size() > 1) command.scope = Scope::All;
    command.max_parallel = options.max_parallel;
    command.retries = options.retries;
    command.count = options.count;
    command.simulate = options.simulate;
    command.fast = options.fast;
    command.boards = options.boards;
    command.json = options.json;
    command.quiet = options.quiet;
    command.yes = options.yes;
    command.doctor = options.doctor;
    // std::get would throw bad_variant_access on a reason string; the same parse has already
    // passed in sha256_value, the check on --expect-sha256.
    if (!options.expect_sha256.empty())
        command.expect_sha256 = std::get<Sha256>(parse_sha256(options.expect_sha256));
    command.trusted_keys = options.trusted_keys;
    command.report = options.report;
    command.report_csv = options.report_format == "csv";
    command.operator_name = options.operator_name;
    return command;
}

CLI::Validator sha256_value()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            auto parsed = parse_sha256(value);
            // parse_sha256 gives either a digest or the reason it refused, as a string. A null
            // pointer here means a digest, which is dropped, as command_of parses the value again.
            const auto* reason = std::get_if<std::string>(&parsed);
            if (reason == nullptr) return {};
            // rfind with position 0 tests for a prefix. A reason that opens with "has " or "is "
            // lacks a subject, so "has 3 digits" would become "the value has 3 digits"; other
            // reasons pass unchanged.
            const bool needs_subject = reason->rfind("has ", 0) == 0 || reason->rfind("is ", 0) == 0;
            return needs_subject ? "the value " + *reason : *reason;
        },
        "", "SHA256");
}

std::string trusted_folder_shown()
{
    const std::string folder = default_trusted_key_folder();
    return folder.empty() ? std::string("the installed keys' folder") : folder;
}

int print_to(std::FILE* file, const std::string& text)
{
    Stream stream(file);
    stream.write(text);
    // The flush comes before the test because a write error may show only when buffered text is
    // pushed out.
    stream.flush();
    return stream.failed() ? static_cast<int>(ExitStatus::OutputFailed) : 0;
}

}  // namespace

Parsed parse_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err)
{
    // CLI11 keeps references into options and writes through them during app.parse, so options
    // must live as long as app; declared first, it is destroyed last.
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
    auto* file = name_option("FILE", options.file, "the Intel HEX firmware to write", "");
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
    // An option on a vector would otherwise take several values in a row. One value per --board
    // keeps "--board 1-2 fw.hex" from reading fw.hex as a second board, and TakeAll gathers the
    // values of repeated --board options.
    auto* board = app.add_option("--board", options.board,
                                 "only the board at this USB location (e.g. 1-2.3) or with this serial "
                                 "number; given more than once, those boards as --all would")
                      ->type_name("LOCATION|SERIAL")
                      ->check(not_empty)
                      ->expected(1)
                      ->allow_extra_args(false)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--max-parallel", options.max_parallel,
                   "with several boards: update at most N at once, the others waiting their turn (default "
                       + std::to_string(kDefaultMaxParallel) + ")")
        ->type_name("N")
        ->check(whole_number(1, kMostParallel));
    app.add_option("--retry", options.retries,
                   "try a board again up to N times after a failure that may pass (default 0)")
        ->type_name("N")
        ->check(whole_number(0, kMostRetries));
    auto* all =
        app.add_flag("--all", options.all, "update every attached board, up to --max-parallel at once");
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
    auto* quiet = app.add_flag("--quiet,-q", options.quiet, "print the result line only")->excludes(json);
    auto* expect =
        app.add_option("--expect-sha256", options.expect_sha256,
                       "refuse the firmware unless the SHA-256 of its file is HEX (64 hex digits), "
                       "before any board is touched")
            ->type_name("HEX")
            ->check(not_empty)
            ->check(sha256_value());
    const std::string trusted_help =
        "trust firmware signed by the minisign public key in FILE (repeatable), as the "
        "*.pub files in "
        + trusted_folder_shown()
        + " are; with any trusted key, a firmware file without a good signature by "
          "one is refused";
    // As with --board, each use takes one value, so a firmware FILE that follows the key is not
    // read as another key.
    auto* trusted = app.add_option("--trusted-key", options.trusted_keys, trusted_help)
                        ->type_name("FILE")
                        ->check(not_empty)
                        ->allow_extra_args(false);
    auto* yes =
        app.add_flag("--yes,-y", options.yes,
                     "in a console window of its own (orv-update.exe opened from Explorer): start without "
                     "asking and close without waiting for Enter");
    auto* doctor =
        app.add_flag("--doctor", options.doctor,
                     "check the udev rule, this user's access, ModemManager and each board's mode, "
                     "one line per check with the fix of each failure");
    auto* report = name_option("--report", options.report,
                               "append one station record per board and operation to FILE (JSON lines, or "
                               "CSV with --report-format csv); other orv-update processes may share it",
                               "FILE");
    // The validator admits exactly these two lower-case words, so command_of can treat whatever is
    // not csv as JSON lines.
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
    // excludes works in both directions in CLI11, so each pair is declared once:
    // read->excludes(list) also bars --list from going with --read. --all with --board is refused
    // here, while a repeated --board reaches Scope::All by itself in command_of.
    report->excludes(list);
    all->excludes(watch)->excludes(board)->excludes(list)->excludes(read)->excludes(verify);
    watch->excludes(board)->excludes(list)->excludes(read)->excludes(verify);
    read->excludes(verify)->excludes(list);
    verify->excludes(list);
    expect->excludes(list)->excludes(read);
    trusted->excludes(list)->excludes(read);
    app.footer(help_footer());

    // args[0] is the program name and is skipped. With an empty args, begin() + 1 would run past
    // the end, hence the test.
    std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    std::reverse(rest.begin(), rest.end());  // CLI11 takes them from the back
    try {
        app.parse(rest);
        // Empty values are refused, so the content of options.file tells whether FILE was given.
        // The error is thrown inside the try so that it reaches the ParseError handler as CLI11's
        // own errors do.
        if (!options.file.empty() && hex->count() > 0) {
            throw CLI::ValidationError("FILE", "give the firmware either as FILE or with --hex, not both");
        }
        // Checked here rather than with excludes(), which would name --doctor
        // in the help of every other option.
        if (doctor->count() > 0) {
            if (!options.file.empty()) throw CLI::ValidationError("FILE", "--doctor takes no file");
            // Every option but these, so that one added later cannot slip past.
            for (const CLI::Option* other : app.get_options()) {
                // file is passed over because the test above has already refused it with a message
                // of its own.
                if (other == doctor || other == json || other == yes || other == file) continue;
                if (other->count() > 0) {
                    throw CLI::ValidationError("--doctor", "goes with --json and --yes only, not with "
                                                               + other->get_name());
                }
            }
        }
        // Without this, a FILE beside --read or --verify would be dropped silently, since
        // command_of takes the name from the operation's own option.
        if ((!options.file.empty() || hex->count() > 0) && (read->count() > 0 || verify->count() > 0)) {
            throw CLI::ValidationError("FILE", "--read and --verify take their own file; give no other");
        }
    } catch (const CLI::CallForHelp&) {
        // CallForHelp and CallForVersion derive from ParseError, so their handlers must stand
        // before it, or a request for help would be reported as bad usage. The status is 0 unless
        // the text could not be written.
        return {std::nullopt, print_to(out, app.help()), std::nullopt};
    } catch (const CLI::CallForVersion& version) {
        return {std::nullopt, print_to(out, std::string(version.what()) + "\n"), std::nullopt};
    } catch (const CLI::ParseError& error) {
        const std::string line = "orv-update: " + std::string(error.what());
        print_to(err, line + "\nRun 'orv-update --help' for usage.\n");
        Parsed parsed{std::nullopt, static_cast<int>(ExitStatus::Usage), std::nullopt};
        // The parse stopped part way, so options.json may not be set yet; the raw arguments are
        // searched instead, leaving out the program name.
        if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--json") != args.end()) {
            parsed.json_usage_error = line;
        }
        return parsed;
    }
    Command command = command_of(options);
    // The raw arguments go along so that retry_of can build a command for the boards that failed.
    command.arguments = args;
    return {std::move(command), 0, std::nullopt};
}

}  // namespace orv::cli
