// orv-update's trust in a firmware file, in-process against the simulated
// board: the hash of --expect-sha256 and signatures by trusted keys, each
// refusal made before any board is touched. Keys and signatures are made here
// by Debian's minisign; without it (or under Wine) those cases are skipped.
#include "app/cli/cli.hpp"
#include "app/cli/exit_status.hpp"
#include "firmware/bundled/bundled_firmware.hpp"
#include "firmware/bundled/bundled_firmware_version.hpp"
#include "firmware/digest.hpp"
#include "tests/app/cli/cli_run.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/update/update_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// What one run left behind. board_touched is the simulation's made(), so a refusal can be shown to
// have come before any board existed.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    bool board_touched = false;
};

void write_file(const fs::path& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so minisign, a process of its own,
    // sees the complete file. A file that already exists is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A shell command's status; -1 where no POSIX shell runs it.
int shell(const std::string& command)
{
#ifdef _WIN32
    (void)command;
    return -1;
#else
    // Standard input is /dev/null, so a command that asks a question gets an end of file and
    // cannot hang the test. Its output is dropped; only the status counts.
    const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    // A command ended by a signal has no exit status and counts as -1, which no caller takes for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Single quotes keep spaces and shell characters in a path literal. The path itself must not hold
// a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> events;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        events.push_back(nlohmann::json::parse(line));
    return events;
}

std::string upper(std::string text)
{
    // The character is taken as unsigned because toupper is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

class Trust : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = test::temp_folder("orv-trust-test");
        // The machine's own installed keys must not decide these cases.
        context.trusted_key_folder = (dir / "installed").string();
        // A small image of 64 equal bytes at 0x1000. Its text is kept in a member as well, so that
        // tests can hash or copy exactly what the file holds.
        FirmwareImage image;
        image.segments.push_back({0x1000, std::vector<std::uint8_t>(64, 0x5A)});
        text = test::make_hex(image);
        firmware = (dir / "fw.hex").string();
        write_file(firmware, text);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    Outcome run(std::vector<std::string> args)
    {
        args.push_back("--simulate");
        args.push_back("--fast");
        std::size_t boards = 1;
        // The simulation must hold as many boards as the command line asks for, so the number is
        // taken from the arguments; without --boards it is 1.
        const auto count = std::find(args.begin(), args.end(), "--boards");
        if (count != args.end() && count + 1 != args.end()) boards = std::stoul(*(count + 1));
        Simulation simulation(boards, true);
        context.simulation = &simulation;
        const test::CliOutcome ran = test::run_captured(context, std::move(args));
        // The simulation is a local of this call, so the context must not go on pointing at it.
        // Its state is still copied into the result below, before it is destroyed.
        context.simulation = nullptr;
        return {ran.status, ran.out, ran.err, simulation.made()};
    }

    fs::path dir;
    std::string text;
    std::string firmware;
    CliContext context;
};

TEST_F(Trust, EveryFirmwareEventAndResultCarriesTheHashOfTheText)
{
    // The hash is that of the hex text, not of the bytes it decodes to.
    const std::string hash = sha256_hex(text);
    const std::string bundled = sha256_hex(bundled_firmware());
    struct Case {
        std::vector<std::string> args;
        std::string hash;
    };
    // A file, the bundled firmware when no file is named, and a compare. The status is not checked
    // here, since the compare may well find a difference and its events must carry the hash even
    // so.
    for (const Case& c :
         std::vector<Case>{{{firmware}, hash}, {{}, bundled}, {{"--verify", firmware}, hash}}) {
        // The arguments are empty for the bundled firmware, where front() would be undefined.
        SCOPED_TRACE(c.args.empty() ? "bundled" : c.args.front());
        std::vector<std::string> json = c.args;
        json.push_back("--json");
        const Outcome machine = run(json);
        const auto events = json_lines(machine.out);
        // With two events or more, the first and the last are different ones, so the checks on
        // both below mean something.
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.front().at("event"), "firmware");
        EXPECT_EQ(events.front().at("sha256"), c.hash);
        // No trusted key is given in these runs, so no signer is reported.
        EXPECT_TRUE(events.front().at("signature").is_null());
        EXPECT_EQ(events.back().at("event"), "result");
        EXPECT_EQ(events.back().at("sha256"), c.hash);

        const Outcome plain = run(c.args);
        EXPECT_THAT(plain.out, HasSubstr("...\nSHA-256: " + c.hash + "\n"));
    }
    // Several boards: each board's result, and the last one after the summary.
    const Outcome all = run({"--all", "--boards", "2", firmware, "--json"});
    // Counted by hand so that a missing result is noticed too: two boards and the summary make 3.
    int results = 0;
    for (const auto& event : json_lines(all.out)) {
        if (event.at("event") != "result") continue;
        ++results;
        EXPECT_EQ(event.at("sha256"), hash) << event;
    }
    EXPECT_EQ(results, 3);
}

TEST_F(Trust, ExpectedHashIsComparedBeforeAnyBoardIsTouched)
{
    const std::string hash = sha256_hex(text);
    std::string other = hash;
    // One digit is replaced by another valid digit, so the value stays well formed and is refused
    // for its content, not as a usage error.
    other[10] = other[10] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string file;  // empty: the bundled firmware
        std::string expected;
        int status;
    };
    // The last case expects the file's hash while the bundled firmware is used, which shows that
    // the option applies to whichever firmware the run would write.
    const std::vector<Case> cases = {
        {"the file's own", firmware, hash, 0},
        {"in upper case", firmware, upper(hash), 0},
        {"one digit off", firmware, other, static_cast<int>(ExitStatus::HashMismatch)},
        {"the bundled firmware's", "", sha256_hex(bundled_firmware()), 0},
        {"another for the bundled firmware", "", hash, static_cast<int>(ExitStatus::HashMismatch)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--expect-sha256", c.expected, "--json"};
        if (!c.file.empty()) args.push_back(c.file);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only a matching hash lets the run reach a board.
        EXPECT_EQ(r.board_touched, c.status == 0);
        if (c.status == 0) continue;
        const std::string actual = c.file.empty() ? sha256_hex(bundled_firmware()) : hash;
        // The bundled firmware has no path, so the message names it by its version.
        const std::string name =
            c.file.empty() ? std::string("bundled firmware ") + kBundledFirmwareVersion : c.file;
        EXPECT_EQ(r.err, "orv-update: " + name + ": its SHA-256 is " + actual + ", not the expected "
                             + c.expected + "\n");
        const auto events = json_lines(r.out);
        // A refused run reports its result and nothing else: no firmware event comes before it.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events.front().at("name"), "HashMismatch");
        EXPECT_EQ(events.front().at("sha256"), actual);
    }
}

TEST_F(Trust, BadExpectedHashesAreUsageErrorsNamingTheOption)
{
    const std::string hash = sha256_hex(text);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Positions in the messages count from 1. The space replaces the digit at index 32, so it is
    // reported at position 33, and as the length is still 64 only the check of the digits can
    // refuse it. With the sha256: prefix the value is too long as well, but the wrong character is
    // what is reported. A read has no firmware to check, so it excludes the option.
    const std::vector<Case> cases = {
        {{"--expect-sha256", ""}, "--expect-sha256: the value is empty"},
        {{"--expect-sha256", hash.substr(1)}, "--expect-sha256: the value has 63 hex digits, not 64"},
        {{"--expect-sha256", hash + "0"}, "--expect-sha256: the value has 65 hex digits, not 64"},
        {{"--expect-sha256", "sha256:" + hash}, "--expect-sha256: 's' at position 1 is not a hex digit"},
        {{"--expect-sha256", hash.substr(0, 32) + " " + hash.substr(33)},
         "' ' at position 33 is not a hex digit"},
        {{"--expect-sha256", hash, "--read", (dir / "out.hex").string()}, "--read excludes --expect-sha256"},
        {{"--trusted-key", ""}, "--trusted-key: the value is empty"},
        {{"--trusted-key", (dir / "missing.pub").string()},
         "--trusted-key: " + (dir / "missing.pub").string() + ": no such file"},
        {{"--trusted-key", firmware}, "--trusted-key: " + firmware + ": line 1: not a minisign public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const Outcome r = run(c.args);
        // A key file that is missing or is no key counts as a usage error too, because it was
        // named on the command line. A broken installed key gets the status Untrusted instead.
        EXPECT_EQ(r.status, static_cast<int>(ExitStatus::Usage));
        EXPECT_THAT(r.err, HasSubstr(c.error));
        EXPECT_FALSE(r.board_touched);
    }
}

// Keys a and b, and fw.hex signed by a, made once by minisign.
class Signatures : public Trust {
protected:
    // The base set-up comes first, since it makes the folder and the firmware file that the keys
    // and the signature go with. A skip here also skips the body of the test.
    void SetUp() override
    {
        Trust::SetUp();
#ifdef _WIN32
        GTEST_SKIP() << "no minisign here: the process tests check orv-update.exe's signatures";
#endif
        // A missing program gives a status other than 0 from the shell, so the test is skipped and
        // not failed.
        if (shell("minisign -v") != 0) GTEST_SKIP() << "minisign is not installed (tools/deps.sh native)";
        for (const char* name : {"a", "b"}) {
            // -W makes a key without a password, so neither this step nor the signing later has to
            // ask for one.
            ASSERT_EQ(shell("minisign -G -W -p " + quoted(dir / (std::string(name) + ".pub")) + " -s "
                            + quoted(dir / (std::string(name) + ".key"))),
                      0);
        }
        // A control character in the trusted comment must not reach the terminal as it is.
        sign(firmware, "a", "line 2 \x1b[31mred", false);
    }
    // Signs the file as it is at this moment and leaves the signature beside it as a .minisig, so
    // the file has to be written first. The comment is passed in single quotes and must not
    // contain one. The assertion ends only this helper, not the test that called it.
    void sign(const std::string& file, const char* key, const std::string& comment, bool legacy)
    {
        ASSERT_EQ(shell("minisign -S " + std::string(legacy ? "-l " : "") + "-s "
                        + quoted(dir / (std::string(key) + ".key")) + " -m " + quoted(fs::path(file))
                        + " -t '" + comment + "'"),
                  0);
    }
    std::string key(const char* name) const { return (dir / (std::string(name) + ".pub")).string(); }
    std::string key_id(const char* name) const
    {
        // minisign's public key file ends its first line with the id.
        const std::string first = read_file(key(name)).substr(0, read_file(key(name)).find('\n'));
        // The id is whatever follows the last space of the first line, so it does not depend on
        // the wording before it.
        return first.substr(first.rfind(' ') + 1);
    }
};

TEST_F(Signatures, WithAKeyOnlyFilesSignedByATrustedKeyAreUsed)
{
    const int untrusted = static_cast<int>(ExitStatus::Untrusted);
    const std::string unsigned_file = (dir / "unsigned.hex").string();
    write_file(unsigned_file, text);
    const std::string tampered = (dir / "tampered.hex").string();
    write_file(tampered, text);
    sign(tampered, "a", "tampered", false);
    write_file(tampered, text.substr(0, text.size() - 12) + ":00000001FF\n");
    const std::string legacy = (dir / "legacy.hex").string();
    write_file(legacy, text);
    sign(legacy, "a", "legacy", true);
    const std::string garbled = (dir / "garbled.hex").string();
    write_file(garbled, text);
    // The signature file exists but its second line is not base64. It must be refused as malformed
    // and not be treated as if there were no signature.
    write_file(garbled + ".minisig", "untrusted comment: x\nnot base64!\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    // Without a key nothing is demanded, so unsigned files pass. With two keys the untrusting one
    // comes first, so one key that does not match must not end the search. An empty error means
    // that no message is checked for the case.
    const std::vector<Case> cases = {
        {"no key, unsigned", {unsigned_file}, 0, ""},
        {"no key, signed", {firmware}, 0, ""},
        {"signed by the trusted key", {"--trusted-key", key("a"), firmware}, 0, ""},
        {"one of two trusted keys", {"--trusted-key", key("b"), "--trusted-key", key("a"), firmware}, 0, ""},
        {"legacy signature", {"--trusted-key", key("a"), legacy}, 0, ""},
        // The simulated board holds other firmware: the compare runs and finds it.
        {"compared, signed",
         {"--trusted-key", key("a"), "--verify", firmware},
         static_cast<int>(ExitStatus::VerifyFailed),
         ""},
        {"the bundled firmware", {"--trusted-key", key("a")}, 0, ""},
        {"unsigned", {"--trusted-key", key("a"), unsigned_file}, untrusted, "not signed (no "},
        {"compared, unsigned",
         {"--trusted-key", key("a"), "--verify", unsigned_file},
         untrusted,
         "not signed"},
        {"signed by a key not trusted",
         {"--trusted-key", key("b"), firmware},
         untrusted,
         ", which is not a trusted key"},
        {"changed after signing",
         {"--trusted-key", key("a"), tampered},
         untrusted,
         ": the file is not the one that was signed"},
        {"malformed signature", {"--trusted-key", key("a"), garbled}, untrusted, "malformed signature: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Tied to Untrusted and not to success: the signed compare ends with VerifyFailed, but
        // only after the board was read.
        EXPECT_EQ(r.board_touched, c.status != untrusted);
        if (c.status == untrusted) {
            EXPECT_THAT(r.err, HasSubstr(c.error));
            // Every refusal also states the rule itself, whatever its particular cause.
            EXPECT_THAT(r.err, HasSubstr("only firmware signed by one is written or compared"));
        }
    }
}

TEST_F(Signatures, TheSignerAndItsTrustedCommentAreShownEscaped)
{
    const Outcome plain = run({"--trusted-key", key("a"), firmware});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The escape character of the comment is printed as the four characters \x1B, and the rest of
    // the comment follows unchanged.
    EXPECT_THAT(plain.out, HasSubstr("\nSigned by key " + key_id("a") + " (" + key("a")
                                     + "), trusted comment: line 2 \\x1B[31mred\n"));
    EXPECT_THAT(plain.out, Not(HasSubstr("\x1b")));

    const Outcome machine = run({"--trusted-key", key("a"), firmware, "--json"});
    ASSERT_EQ(machine.status, 0) << machine.err;
    const nlohmann::json signature = json_lines(machine.out).front().at("signature");
    EXPECT_EQ(signature.at("key_id"), key_id("a"));
    EXPECT_EQ(signature.at("key_file"), key("a"));
    // In JSON the comment is kept exactly: once parsed, it holds the real escape character again,
    // for the reader of the events to handle.
    EXPECT_EQ(signature.at("trusted_comment"), "line 2 \x1b[31mred");

    // The bundled firmware needs no signature, and shows none.
    const Outcome bundled = run({"--trusted-key", key("a"), "--json"});
    EXPECT_TRUE(json_lines(bundled.out).front().at("signature").is_null());
}

TEST_F(Signatures, InstalledKeysAreTrustedAndABrokenOneTrustsNothing)
{
    const fs::path installed = context.trusted_key_folder;
    // The base set-up only names this folder. Until it is made here, no keys are installed.
    fs::create_directory(installed);
    fs::copy_file(key("b"), installed / "b.pub");
    fs::copy_file(key("a"), installed / "a.key-backup");  // not a *.pub: not read
    // Installed keys count without any option: with b alone installed, the file signed by a is
    // refused.
    EXPECT_EQ(run({firmware}).status, static_cast<int>(ExitStatus::Untrusted));
    // A key from the command line adds to the installed ones and does not replace them.
    EXPECT_EQ(run({"--trusted-key", key("a"), firmware}).status, 0);
    fs::copy_file(key("a"), installed / "a.pub");
    EXPECT_EQ(run({firmware}).status, 0);

    write_file(installed / "broken.pub", "untrusted comment: x\n");
    // Key a is installed by now, and the second run names it as well, so either run would pass if
    // the broken file were merely skipped. One unusable installed key has to stop both.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{firmware},
          std::vector<std::string>{"--trusted-key", key("a"), firmware}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, static_cast<int>(ExitStatus::Untrusted));
        EXPECT_THAT(r.err, HasSubstr("an installed trusted key cannot be used: "
                                     + (installed / "broken.pub").string() + ": line 2: the key is missing"));
        EXPECT_FALSE(r.board_touched);
    }
}

}  // namespace
}  // namespace orv::cli
