// Everything written to a stdio file so far, as tests capture a program's
// output in a temporary file.
#pragma once

#include <cstdio>
#include <string>

namespace orv::test {

inline std::string read_all(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    return text;
}

}  // namespace orv::test
