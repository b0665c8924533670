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

// Finished runs, counted.
class Counter {
public:
    void add(int status)
    {
        status == 0 ? ++tally_.done : ++tally_.failed;
        if (status != 0 && first_failure_ == 0) first_failure_ = status;
    }
    const Tally& tally() const { return tally_; }
    int finished() const { return tally_.done + tally_.failed; }
    int first_failure() const { return first_failure_; }

private:
    Tally tally_;
    int first_failure_ = 0;
};

}  // namespace

int run_all(const std::vector<BoardTarget>& boards, const BoardJob& job, Stream& out, bool json)
{
    std::vector<int> results(boards.size(), 0);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < boards.size(); ++i) {
            threads.emplace_back([&, i] { results[i] = job(boards[i]); });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    Counter counter;
    for (const int result : results)
        counter.add(result);
    print_tally(counter.tally(), json, /*final=*/true, out);
    return counter.first_failure();
}

int run_watch(DeviceAccess& devices, const BoardJob& job, const WatchSettings& settings, Stream& out,
              Stream& err)
{
    using std::chrono::milliseconds;
    const std::unique_ptr<DeviceEvents> events = devices.watch_events();
    struct Run {
        std::thread thread;
        std::shared_ptr<std::atomic<int>> result;
    };
    std::map<std::string, Run> running;
    // Boards run, as (key, serial number). A board that reports a serial
    // number is the same board when that number is back at its location,
    // however long it was away (a slow restart); one that reports none is
    // forgotten once it is gone.
    std::set<std::pair<std::string, std::string>> handled;
    const auto was_run = [&](const BoardTarget& b) { return handled.count({b.key, b.serial_number}) != 0; };
    Counter counter;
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
            counter.add(it->second.result->load());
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
                // Unbound, a board without a location is run only while it is alone.
                if (!board.location && (present.size() > 1 || !running.empty())) continue;
                handled.insert({board.key, board.serial_number});
                ++started;
                Run run{{}, std::make_shared<std::atomic<int>>(-1)};
                run.thread = std::thread([&job, board, result = run.result] { result->store(job(board)); });
                running.emplace(board.key, std::move(run));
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
        counter.add(run.result->load());
    }
    print_tally(counter.tally(), settings.json, /*final=*/true, out);
    return counter.first_failure();
}

}  // namespace orv::cli
