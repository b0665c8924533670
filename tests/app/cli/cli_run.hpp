// orv-update's run_cli in the test's own process, its output and errors
// captured, as the command-line tests run it.
#pragma once

#include "app/cli/cli.hpp"
#include "tests/support/read_all.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace orv::test {

struct CliOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

// args without the program's name; context's out and err are the captures.
inline CliOutcome run_captured(cli::CliContext& context, std::vector<std::string> args)
{
    args.insert(args.begin(), "orv-update");
    std::FILE* out = temp_file();
    std::FILE* err = temp_file();
    context.out = out;
    context.err = err;
    CliOutcome outcome;
    outcome.status = cli::run_cli(args, context);
    outcome.out = read_all(out);
    outcome.err = read_all(err);
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

}  // namespace orv::test
