// `orv-update --simulate --all` on real time: four boards updated at once
// should take about as long as one, since each waits on its own board.
#include "app/cli/cli.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void BM_AllBoardsInRealTime(benchmark::State& state)
{
    const std::string boards = std::to_string(state.range(0));
    for (auto _ : state) {
        orv::cli::CliContext context;
        std::FILE* sink = std::tmpfile();
        context.out = sink;
        context.err = sink;
        const int status =
            orv::cli::run_cli({"orv-update", "--simulate", "--boards", boards, "--all", "--quiet"}, context);
        std::fclose(sink);
        if (status != 0) state.SkipWithError("an update failed");
    }
    state.counters["boards"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AllBoardsInRealTime)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
