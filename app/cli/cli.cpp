#include "app/cli/cli.hpp"

#include "app/cli/board_choice.hpp"
#include "app/cli/command.hpp"
#include "app/cli/exit_status.hpp"
#include "app/cli/firmware_file.hpp"
#include "app/cli/interrupt.hpp"
#include "app/cli/operations.hpp"
#include "app/cli/results.hpp"
#include "app/cli/scheduler.hpp"

#include <chrono>
#include <memory>
#include <new>
#include <optional>

namespace orv::cli {
namespace {

// While a run owns the streams, an interrupt ends it with its last words.
class InterruptEpilogue {
public:
    explicit InterruptEpilogue(Results& results)
    {
        set_interrupt_epilogue([&results] { results.interrupted(); });
    }
    ~InterruptEpilogue() { set_interrupt_epilogue({}); }
    InterruptEpilogue(const InterruptEpilogue&) = delete;
    InterruptEpilogue& operator=(const InterruptEpilogue&) = delete;
};

int run_operation(const Command& command, CliContext& context, Results& results);

int run_command(const Command& command, CliContext& context, std::chrono::steady_clock::duration started)
{
    Results results(command, context.out, context.err,
                    {context.out_is_terminal, context.terminal_width, context.colour, context.now, started});
    const InterruptEpilogue epilogue(results);
    int status = 0;
    try {
        status = run_operation(command, context, results);
    } catch (const std::bad_alloc&) {
        std::fputs("orv-update: out of memory\n", context.err);
        status = static_cast<int>(ExitStatus::OutOfMemory);
    } catch (const std::exception& error) {
        std::fprintf(context.err, "orv-update: unexpected error: %s\n", error.what());
        status = static_cast<int>(ExitStatus::Internal);
    }
    return results.finish(status);
}

int run_operation(const Command& command, CliContext& context, Results& results)
{
    Firmware firmware;
    if (command.operation == Operation::Update || command.operation == Operation::Verify) {
        if (const int status = load_firmware(command, firmware, results); status != 0) {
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
    if (devices == nullptr) {
        return results.fail(static_cast<int>(ExitStatus::NoDevice),
                            "orv-update: this build has no device support for this platform; use "
                            "--simulate to update a simulated board");
    }

    Operations operations(command, firmware, results, simulation);
    // One board of several, on a thread of its own: nothing may leave it.
    const BoardJob job = [&](const BoardTarget& board) {
        try {
            const std::unique_ptr<Output> output = results.output_for(board.key);
            return operations.run(*devices, board, *output);
        } catch (...) {
            results.say(board.key, "out of memory");
            return static_cast<int>(ExitStatus::OutOfMemory);
        }
    };
    std::unique_ptr<Output> single;
    int status = 0;
    switch (command.operation == Operation::List ? Scope::One : command.scope) {
    case Scope::One: {
        if (command.operation == Operation::List) {
            const std::vector<AttachedBoard> attached = devices->list_boards();
            print_boards(attached, command.json, results.out());
            if (command.json) {
                const std::size_t boards = distinct_boards(attached).size();
                results.result_only(0, boards == 0   ? std::string("no ORV attached")
                                       : boards == 1 ? std::string("1 board attached")
                                                     : std::to_string(boards) + " boards attached");
            }
            break;
        }
        const Choice choice = choose_one(devices->list_boards(), command.board);
        if (choice.refusal != 0) {
            status = results.fail(choice.refusal, choice.message);
            break;
        }
        single = results.output_for({});
        status = operations.run(*devices, choice.boards.front(), *single);
        break;
    }
    case Scope::All: {
        const Choice choice = choose_all(devices->list_boards());
        if (choice.refusal != 0) {
            status = results.fail(choice.refusal, choice.message);
            break;
        }
        if (choice.boards.empty()) {
            single = results.output_for({});
            single->log("No ORV found.");
            status = results.board_result(static_cast<int>(ExitStatus::NoDevice), *single);
            break;
        }
        status = run_all(choice.boards, job, results.out(), command.json, &results.tally());
        break;
    }
    case Scope::Watch: {
        WatchSettings settings;
        settings.count = command.count;
        settings.json = command.json;
        settings.quiet = command.quiet;
        settings.stop_when_settled = simulation != nullptr && simulation->fast();
        settings.tally = &results.tally();
        status = run_watch(*devices, job, settings, results.out(), results.err());
        break;
    }
    }
    return status;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, CliContext& context) noexcept
{
    const auto started = context.started.value_or(context.now());
    try {
        const Parsed parsed = parse_command(args, context.out, context.err);
        if (parsed.json_usage_error) {
            Command json_only;
            json_only.json = true;
            Results results(json_only, context.out, context.err, {false, 80, false, context.now, started});
            return results.finish(results.result_only(parsed.status, *parsed.json_usage_error));
        }
        if (!parsed.command) return parsed.status;
        return run_command(*parsed.command, context, started);
    } catch (const std::bad_alloc&) {
        std::fputs("orv-update: out of memory\n", context.err);
        return static_cast<int>(ExitStatus::OutOfMemory);
    } catch (const std::exception& error) {
        std::fprintf(context.err, "orv-update: unexpected error: %s\n", error.what());
        return static_cast<int>(ExitStatus::Internal);
    } catch (...) {
        std::fputs("orv-update: unexpected error\n", context.err);
        return static_cast<int>(ExitStatus::Internal);
    }
}

}  // namespace orv::cli
