/*
 * Runs one command from its arguments to its exit status. run_cli goes through run_parsed, which
 * settles whether the console is held open and hands the command to run_command; that builds the
 * Results the run reports through, and run_operation does the work. Keys, firmware, the output
 * file of a read and the report file are checked before boards are listed, so a bad input is
 * refused with no board touched. The boards are then run singly, as a group or as they arrive, by
 * the command's scope. Exceptions are turned into statuses on the way out.
 */
#include "app/cli/cli.hpp"

#include "app/cli/board_choice.hpp"
#include "app/cli/command.hpp"
#include "app/cli/doctor.hpp"
#include "app/cli/exit_status.hpp"
#include "app/cli/firmware_file.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/operations.hpp"
#include "app/cli/production_line.hpp"
#include "app/cli/results.hpp"
#include "app/cli/scheduler.hpp"
#include "app/cli/trust.hpp"
#include "firmware/signature.hpp"
#include "app/cli/station_report.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

namespace orv::cli {
namespace {

// In a console window of its own: the plan and the question before any board
// is touched. 0 to go on, or the status of a run cancelled there.
int ask_first(const ConsoleHold& hold, const Command& command, const std::vector<AttachedBoard>& attached,
              const std::vector<BoardTarget>& chosen, CliContext& context, Results& results)
{
    // The || stops early: when no question is due, the plan text is not built and the input is not
    // read.
    if (!hold.ask_first || ask_to_start(context.in, results.out(), plan_text(command, attached, chosen))) {
        return 0;
    }
    return results.fail(static_cast<int>(ExitStatus::Interrupted),
                        "orv-update: cancelled; no board was touched");
}

// Within a catch: the diagnostic and status of the exception that left a run.
int escaped_status(std::FILE* err) noexcept
{
    // The bare throw rethrows the exception being handled; with none in flight it would terminate
    // the program. bad_alloc is caught before std::exception because it derives from it and has a
    // status of its own.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        std::fputs("orv-update: out of memory\n", err);
        return static_cast<int>(ExitStatus::OutOfMemory);
    } catch (const std::exception& error) {
        std::fprintf(err, "orv-update: unexpected error: %s\n", error.what());
    } catch (...) {
        std::fputs("orv-update: unexpected error\n", err);
    }
    return static_cast<int>(ExitStatus::Internal);
}

// While a run owns the streams, an interrupt ends it with its last words.
class InterruptEpilogue {
public:
    explicit InterruptEpilogue(Results& results)
    {
        // The callback holds a reference to results, so this guard must end before results does.
        // run_command declares it after results, and locals are destroyed in reverse order.
        set_interrupt_epilogue(
            [&results](int status, std::string_view line) { results.interrupted(status, line); });
    }
    ~InterruptEpilogue() { set_interrupt_epilogue({}); }
    InterruptEpilogue(const InterruptEpilogue&) = delete;
    InterruptEpilogue& operator=(const InterruptEpilogue&) = delete;
};

int run_operation(const Command& command, CliContext& context, Results& results, const ConsoleHold& hold);

// The summary's command for the failed boards of several.
std::function<std::vector<std::string>(const std::vector<FinishedBoard>&)> retry_of(const Command& command)
{
    // The lambda keeps a reference to command, not a copy. The command lives in run_parsed's parse
    // result, which outlasts the Results whose tally is given this function.
    return [&command](const std::vector<FinishedBoard>& failed) {
        std::vector<std::string> selectors;
        for (const FinishedBoard& board : failed) {
            const std::string selector = board_selector(board);
            if (!selector.empty()) selectors.push_back(selector);
        }
        return retry_arguments(command.arguments, selectors);
    };
}

int run_doctor(const Command& command, CliContext& context, Results& results)
{
    // The caller's probe goes first; without it the facts come from the device access alone, and
    // with neither the default-constructed facts are judged.
    DoctorFacts facts;
    if (context.doctor_facts) {
        facts = context.doctor_facts();
    } else if (context.devices != nullptr) {
        facts = device_doctor_facts(*context.devices, DoctorPlatform::Other);
    }
    const std::vector<DoctorCheck> checks = doctor_checks(facts);
    const int status = print_doctor(checks, command.json, results.out());
    return results.result_only(status, doctor_summary(checks));
}

int run_command(const Command& command, CliContext& context, const ConsoleHold& hold,
                std::chrono::steady_clock::duration started)
{
    Results results(command, context.out, context.err,
                    {context.out_is_terminal, context.terminal_width, context.colour, context.now,
                     context.err_colour, started});
    const InterruptEpilogue epilogue(results);
    int status = 0;
    try {
        status = run_operation(command, context, results, hold);
    } catch (...) {
        status = escaped_status(context.err);
    }
    // finish runs after failures as well as successes. The epilogue is still set meanwhile, since
    // the return value is computed before the locals are destroyed.
    return results.finish(status);
}

int run_operation(const Command& command, CliContext& context, Results& results, const ConsoleHold& hold)
{
    if (command.doctor) return run_doctor(command, context, results);
    Firmware firmware;
    // For other operations firmware stays default-constructed. The keys load first because
    // load_firmware is given them along with the command.
    if (command.operation == Operation::Update || command.operation == Operation::Verify) {
        std::vector<PublicKey> keys;
        if (const int status = load_keys(command, context.trusted_key_folder, keys, results); status != 0) {
            return status;
        }
        if (const int status = load_firmware(command, keys, firmware, results); status != 0) {
            return status;
        }
    }
    // A file that cannot be written is known before a board goes into its
    // bootloader for nothing; the write checks again at the end.
    if (command.operation == Operation::Read) {
        if (const auto refusal = check_writable_target(command.file)) {
            return results.fail(static_cast<int>(ExitStatus::CannotWrite),
                                "orv-update: " + printable_name(refusal->message));
        }
    }

    // The records would be lost after the boards are done: the file is
    // checked before the first one.
    std::optional<StationReport> report;
    if (!command.report.empty()) {
        report.emplace(StationReportSettings{command.report,
                                             command.report_csv ? ReportFormat::Csv : ReportFormat::JsonLines,
                                             command.operator_name,
                                             {},
                                             ORV_VERSION,
                                             context.wall_clock});
        if (const auto refusal = report->check()) {
            return results.fail(static_cast<int>(ExitStatus::CannotWrite),
                                "orv-update: " + printable_name(*refusal));
        }
    }

    // A simulation made here is held in this frame because simulation, devices and operations
    // refer to it until the run is over. One supplied by the caller takes precedence.
    std::optional<Simulation> own_simulation;
    Simulation* simulation = nullptr;
    DeviceAccess* devices = context.devices;
    if (command.simulate) {
        simulation = context.simulation;
        if (simulation == nullptr) {
            simulation = &own_simulation.emplace(static_cast<std::size_t>(command.boards), command.fast);
        }
        devices = &simulation->fleet();
    }
    // Tested after the simulation is set up, so --simulate works even where context.devices is
    // null.
    if (devices == nullptr) {
        return results.fail(static_cast<int>(ExitStatus::NoDevice),
                            "orv-update: this build has no device support for this platform; use "
                            "--simulate to update a simulated board");
    }

    Operations operations(command, firmware, results, simulation, context.now, report ? &*report : nullptr);
    // One board of several, on a thread of its own: nothing may leave it.
    const int tries = command.retries > 0 ? command.retries + 1 : 0;
    // tries is the total passed to the output: --retry 2 gives 3, and without --retry both it and
    // the attempt number are passed as 0. The last argument of run tells whether a further try
    // remains: with --retry 2 it is true for attempts 1 and 2 and false for 3.
    const BoardJob job = [&](const BoardTarget& board) {
        try {
            return run_tries(command.retries, [&](int attempt) {
                const std::unique_ptr<Output> output =
                    results.output_for(board.key, tries > 0 ? attempt : 0, tries);
                return operations.run(*devices, board, *output, attempt <= command.retries);
            });
        } catch (...) {
            results.say(board.key, "out of memory");
            return static_cast<int>(ExitStatus::OutOfMemory);
        }
    };
    std::unique_ptr<Output> single;
    int status = 0;
    // Listing takes the One case whatever the scope, because a repeated --board sets Scope::All
    // and would otherwise send --list into run_all.
    switch (command.operation == Operation::List ? Scope::One : command.scope) {
    case Scope::One: {
        if (command.operation == Operation::List) {
            const std::vector<AttachedBoard> attached = devices->list_boards();
            print_boards(attached, command.json, results.out());
            if (command.json) {
                // Boards are counted, not nodes: two nodes at 1-1 make "1 board attached".
                const std::size_t boards = distinct_boards(attached).size();
                results.result_only(0, boards == 0   ? std::string("no ORV attached")
                                       : boards == 1 ? std::string("1 board attached")
                                                     : std::to_string(boards) + " boards attached");
            }
            break;
        }
        // The claims first: a board claimed after this look sends "BL" only
        // after it, so is still listed below.
        const std::vector<BoardClaim> claims = devices->board_claims();
        const std::vector<AttachedBoard> attached = devices->list_boards();
        const Choice choice = choose_one(attached, command.board, claims);
        if (choice.refusal != 0) {
            status = results.fail(choice.refusal, choice.message);
            break;
        }
        // With no board attached the run only says so: nothing to ask about.
        if (!choice.boards.front().key.empty()) {
            if ((status = ask_first(hold, command, attached, choice.boards, context, results)) != 0) break;
        }
        status = run_tries(command.retries, [&](int attempt) {
            single = results.output_for({}, tries > 0 ? attempt : 0, tries);
            return operations.run(*devices, choice.boards.front(), *single, attempt <= command.retries);
        });
        break;
    }
    case Scope::All: {
        const std::vector<BoardClaim> claims = devices->board_claims();
        const std::vector<AttachedBoard> attached = devices->list_boards();
        // Two or more --board values reach this case without --all. Parsing refuses the two
        // options together, so with --all chosen is empty and choose_all runs.
        const Choice choice = command.chosen.size() > 1 ? choose_each(attached, command.chosen, claims)
                                                        : choose_all(attached, claims);
        if (choice.refusal != 0) {
            status = results.fail(choice.refusal, choice.message);
            break;
        }
        // This comes from choose_all with nothing attached or claimed; choose_each has at least
        // one board once its selectors are accepted.
        if (choice.boards.empty()) {
            single = results.output_for({});
            single->log("No ORV found.");
            status = results.board_result(static_cast<int>(ExitStatus::NoDevice), *single);
            break;
        }
        if ((status = ask_first(hold, command, attached, choice.boards, context, results)) != 0) break;
        results.tally().retry_with(retry_of(command));
        status =
            run_all(choice.boards, job, results.out(), command.json, &results.tally(), command.max_parallel);
        break;
    }
    case Scope::Watch: {
        WatchSettings settings;
        settings.count = command.count;
        settings.json = command.json;
        settings.quiet = command.quiet;
        // True only for a simulation on virtual time. With real boards simulation is null, and the
        // first test keeps it from being dereferenced.
        settings.stop_when_settled = simulation != nullptr && simulation->fast();
        settings.tally = &results.tally();
        settings.max_parallel = command.max_parallel;
        results.tally().retry_with(retry_of(command));
        if ((status = ask_first(hold, command, {}, {}, context, results)) != 0) break;
        status = run_watch(*devices, job, settings, results.out(), results.err());
        break;
    }
    }
    return status;
}

// The run itself; `hold` is set once the arguments say whether to hold the console.
int run_parsed(const std::vector<std::string>& args, CliContext& context, ConsoleHold& hold,
               std::chrono::steady_clock::duration started)
{
    const Parsed parsed = parse_command(args, context.out, context.err);
    if (!parsed.command) {
        // Help, version or bad usage: still read before the window closes.
        const auto given = [&](const char* flag) {
            return std::find(args.begin(), args.end(), flag) != args.end();
        };
        // There is no Command to read the flags from, so --json is known from the parser's usage
        // error and --yes from a search of the raw arguments.
        hold =
            console_hold(context.console, parsed.json_usage_error.has_value(), given("--yes") || given("-y"));
    }
    if (parsed.json_usage_error) {
        // A usage error under --json still has to end as a JSON result. Results needs a Command,
        // so one with json alone set is made, with terminal and colours off and the width fixed at
        // 80.
        Command json_only;
        json_only.json = true;
        Results results(json_only, context.out, context.err,
                        {false, [] { return 80; }, false, context.now, false, started});
        return results.finish(results.result_only(parsed.status, *parsed.json_usage_error));
    }
    if (!parsed.command) return parsed.status;
    // The hold goes out through the reference before the command runs, so run_cli still knows
    // whether to wait if run_command throws.
    hold = console_hold(context.console, parsed.command->json, parsed.command->yes);
    return run_command(*parsed.command, context, hold, started);
}

}  // namespace

int run_cli(const std::vector<std::string>& args, CliContext& context) noexcept
{
    // Both live outside the try so that they survive an exception. The wait comes last, once the
    // run has finished its output, so that a person can read the result before the window closes.
    ConsoleHold hold;
    int status = 0;
    try {
        // value_or evaluates its argument, so context.now() is called even when started is set;
        // inside the try, a throw from it still becomes a status.
        status = run_parsed(args, context, hold, context.started.value_or(context.now()));
    } catch (...) {
        status = escaped_status(context.err);
    }
    if (hold.wait_at_end) wait_to_close(context.in, context.out);
    return status;
}

}  // namespace orv::cli
