#include "app/cli/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::cli {

namespace {

FinishedBoard finished_board(const BoardTarget& board)
{
    return {board.key, board.location, board.serial_number, 0};
}

}  // namespace

int run_all(const std::vector<BoardTarget>& boards, const BoardJob& job, Stream& out, bool json,
            LiveTally* live, int max_parallel)
{
    LiveTally own;
    LiveTally& counter = live != nullptr ? *live : own;
    std::vector<int> results(boards.size(), 0);
    {
        // Each worker takes the next board in turn, so that no more than
        // max_parallel run, and a board waits only for a free worker.
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t i = next++; i < boards.size(); i = next++) {
                results[i] = job(boards[i]);
                try {
                    counter.add(results[i], finished_board(boards[i]));
                } catch (...) {
                    counter.add(results[i]);  // out of memory: counted all the same
                }
            }
        };
        // Joined on the way out too: a thread that does not start leaves the others running.
        struct Threads : std::vector<std::thread> {
            ~Threads()
            {
                for (std::thread& thread : *this)
                    if (thread.joinable()) thread.join();
            }
        } threads;
        const std::size_t workers =
            std::min(boards.size(), static_cast<std::size_t>(std::max(1, max_parallel)));
        for (std::size_t i = 0; i < workers; ++i)
            threads.emplace_back(work);
    }
    counter.summarise(json, out);
    // In board order, whichever ended first.
    const auto failure = std::find_if(results.begin(), results.end(), [](int result) { return result != 0; });
    return failure == results.end() ? 0 : *failure;
}

int run_watch(DeviceAccess& devices, const BoardJob& job, const WatchSettings& settings, Stream& out,
              Stream& err)
{
    using std::chrono::milliseconds;
    const std::unique_ptr<DeviceEvents> events = devices.watch_events();
    struct Run {
        std::thread thread;
        std::shared_ptr<std::atomic<int>> result;
        FinishedBoard board;

        Run(std::thread started, std::shared_ptr<std::atomic<int>> slot, FinishedBoard of)
            : thread(std::move(started)), result(std::move(slot)), board(std::move(of))
        {
        }
        Run(Run&&) = default;
        Run& operator=(Run&&) = default;
        // Out of memory in the loop, the runs still end before their job goes.
        ~Run()
        {
            if (thread.joinable()) thread.join();
        }
    };
    std::map<std::string, Run> running;
    // Boards run, as (key, serial number). A board that reports a serial
    // number is the same board when that number is back at its location,
    // however long it was away (a slow restart); one that reports none is
    // forgotten once it is gone.
    std::set<std::pair<std::string, std::string>> handled;
    const auto was_run = [&](const BoardTarget& b) { return handled.count({b.key, b.serial_number}) != 0; };
    LiveTally own;
    LiveTally& counter = settings.tally != nullptr ? *settings.tally : own;
    int started = 0;
    const auto finished = [&] { return settings.count > 0 && counter.finished() >= settings.count; };

    if (!settings.json && !settings.quiet) {
        out.write("Waiting for boards (Ctrl-C to stop)...\n");
        out.flush();
    }
    bool rescan = true;
    bool settled = false;  // nothing runs, and every board present has run
    auto last_scan = devices.now();
    while (!finished()) {
        // Finished runs count; their boards stay handled (see above).
        for (auto it = running.begin(); it != running.end();) {
            if (it->second.result->load() < 0) {
                ++it;
                continue;
            }
            it->second.thread.join();
            counter.add(it->second.result->load(), it->second.board);
            print_tally(counter.tally(), settings.json, false, out);
            it = running.erase(it);
            rescan = true;
        }
        if (finished()) break;

        if (rescan || devices.now() - last_scan >= settings.safety_rescan) {
            rescan = false;
            last_scan = devices.now();
            const std::vector<BoardTarget> present = distinct_boards(devices.list_boards());
            std::erase_if(handled, [&](const std::pair<std::string, std::string>& entry) {
                const auto& [key, serial] = entry;
                return serial.empty() && running.count(key) == 0
                       && std::none_of(present.begin(), present.end(),
                                       [&](const BoardTarget& b) { return b.key == key; });
            });
            for (const BoardTarget& board : present) {
                if (was_run(board) || running.count(board.key) != 0) continue;
                if (settings.count > 0 && started >= settings.count) break;
                // The others wait for the next listing after a run has ended.
                if (static_cast<int>(running.size()) >= std::max(1, settings.max_parallel)) break;
                // Unbound, a board without a location is run only while it is alone.
                if (!board.location && (present.size() > 1 || !running.empty())) continue;
                handled.insert({board.key, board.serial_number});
                ++started;
                auto result = std::make_shared<std::atomic<int>>(-1);
                std::thread thread([&job, board, result] { result->store(job(board)); });
                running.emplace(board.key, Run(std::move(thread), std::move(result), finished_board(board)));
            }
            settled = running.empty() && std::all_of(present.begin(), present.end(), was_run);
        }
        if (settings.stop_when_settled && settled) {
            if (!events->wait_for_change(milliseconds(1000))) {
                err.write("orv-update: the simulated boards are all updated; no more will arrive\n");
                err.flush();
                break;
            }
            rescan = true;
            continue;
        }
        // While boards run, their ends are looked for often; idle, the wait
        // lasts until the next safety rescan unless an event ends it.
        if (events->wait_for_change(running.empty() ? settings.safety_rescan : milliseconds(50)))
            rescan = true;
    }
    for (auto& [key, run] : running) {
        run.thread.join();
        counter.add(run.result->load(), run.board);
    }
    counter.summarise(settings.json, out);
    return counter.first_failure();
}

}  // namespace orv::cli
