// Keys and signatures are made here by Debian's minisign, never kept in the
// repository; without minisign the tests are skipped.
#include "firmware/signature.hpp"

#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

// The same tests for each crypto library: the suite's name tells which.
#ifndef ORV_SIGNATURE_SUITE
#define ORV_SIGNATURE_SUITE Signatures
#endif

namespace orv {
namespace {

namespace fs = std::filesystem;

// Checks the signature code against the real minisign tool. The suite's set-up makes two key
// pairs, a and b, and one small firmware file signed in several ways, all in a temporary folder
// that the tests share through one static pointer. The tests read those files back, change a line
// or a byte in memory, and compare the verdict, the message and the key that the checker reports.
// Where a case names a key, minisign judges the same pair, so that both must agree. Tests that
// write files of their own use names no other test uses, because the folder lasts for the whole
// suite.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

int run(const std::string& command)
{
    // Input comes from /dev/null, so a tool that asks a question gets end of file instead of
    // holding up the tests. The command's output is dropped, so only the exit status tells what
    // happened.
    const int status = std::system((command + " </dev/null >/dev/null 2>&1").c_str());
    // A command ended by a signal has no exit status; -1 keeps it apart from 0, which the callers
    // take for success. A tool that is not installed gives the shell's own non-zero status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The quotes keep spaces and characters such as $ in the path from being read by the shell that
// std::system starts.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

PublicKey key_of(const fs::path& file)
{
    // The parser returns either a key or the reason as text. Throwing the reason ends the test
    // with that text, so callers can use the key at once.
    auto key = parse_public_key(read_file(file), file.string());
    if (auto* reason = std::get_if<std::string>(&key)) throw std::runtime_error(*reason);
    return std::get<PublicKey>(key);
}

std::vector<PublicKey> keys_in(const std::vector<std::string>& files, const std::string& folder = {})
{
    // For tests that expect loading to work: a reason returned instead of keys is thrown. Tests
    // that expect a failure use load_error.
    auto keys = load_trusted_keys(files, folder);
    if (auto* reason = std::get_if<std::string>(&keys)) throw std::runtime_error(*reason);
    return std::get<std::vector<PublicKey>>(keys);
}

// The counterpart of keys_in for expected failures. If loading works after all, it returns a text
// such as "(loaded 2 keys)", which equals no expected reason and shows in the failure what
// happened.
std::string load_error(const std::vector<std::string>& files, const std::string& folder = {})
{
    auto keys = load_trusted_keys(files, folder);
    if (auto* reason = std::get_if<std::string>(&keys)) return *reason;
    return "(loaded " + std::to_string(std::get<std::vector<PublicKey>>(keys).size()) + " keys)";
}

// The line `number` (from 1) of a text replaced.
std::string with_line(const std::string& text, int number, const std::string& line)
{
    // The text is rebuilt line by line, so the result ends in a newline even if the input did not.
    // A number past the last line changes nothing and adds no line.
    std::istringstream in(text);
    std::string out, current;
    for (int i = 1; std::getline(in, current); ++i)
        out += (i == number ? line : current) + "\n";
    return out;
}

// Counts from 1 as with_line does and leaves the newline out. A text with fewer lines gives an
// empty string.
std::string line_of(const std::string& text, int number)
{
    std::istringstream in(text);
    std::string current;
    for (int i = 1; std::getline(in, current); ++i)
        if (i == number) return current;
    return {};
}

// Owns the folder with the keys and signatures. Making them runs minisign several times, so it is
// done once for the suite and not for each test.
class ORV_SIGNATURE_SUITE : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Returning here leaves folder_ null, and SetUp takes that as the sign to skip each test.
        if (run("minisign -v") != 0) return;
        folder_ = new fs::path(test::temp_folder("orv-signature"));
        const fs::path& f = *folder_;
        // Two pairs are needed: tests trust a and use b as the signer or key that does not fit.
        for (const char* name : {"a", "b"}) {
            const fs::path pub = f / (std::string(name) + ".pub"), sec = f / (std::string(name) + ".key");
            // -W makes a secret key without a password; otherwise minisign would ask for one here
            // and again at each signing.
            if (run("minisign -G -W -p " + quoted(pub) + " -s " + quoted(sec)) != 0)
                throw std::runtime_error("minisign -G failed");
        }
        // The firmware and both keys must exist before the sign calls below. The tests treat this
        // text as plain bytes, so its content matters only in that it stays the same.
        write_file(f / "fw.hex", ":020000040000FA\n:0400000001020304F2\n:00000001FF\n");
        // This signature's name is the firmware's plus ".minisig", the place where
        // check_file_signature looks. The other two have names of their own and are handed over as
        // text.
        sign("fw.hex", "a", "fw.hex.minisig", "orv_app 2.4.0 for line 2", false);
        sign("fw.hex", "a", "legacy.minisig", "legacy", true);
        sign("fw.hex", "b", "by-b.minisig", "by b", false);
    }
    static void TearDownTestSuite()
    {
        // Null when minisign was not found; then there is nothing to remove.
        if (folder_ == nullptr) return;
        std::error_code error;
        // The overload with an error code does not throw for a file it cannot remove, so the
        // pointer is still freed and reset below.
        fs::remove_all(*folder_, error);
        delete folder_;
        folder_ = nullptr;
    }
    // Works on names inside the shared folder, so folder_ must be set first. The comment goes into
    // single quotes on the command line and must not contain one itself.
    static void sign(const char* file, const char* key, const char* out, const std::string& comment,
                     bool legacy)
    {
        const fs::path& f = *folder_;
        // With -l minisign signs the file's bytes themselves, the legacy form; without it, it
        // signs a hash of them. The checker has to accept both.
        if (run("minisign -S " + std::string(legacy ? "-l " : "") + "-s "
                + quoted(f / (std::string(key) + ".key")) + " -m " + quoted(f / file) + " -x "
                + quoted(f / out) + " -t '" + comment + "'")
            != 0)
            throw std::runtime_error("minisign -S failed");
    }
    // Whether minisign itself accepts the signature file for the firmware text.
    static bool minisign_accepts(const std::string& text, const std::string& signature, const char* key)
    {
        // The text and signature may have been changed in memory, so they are written out for
        // minisign. Each call overwrites the same two files, which is fine while calls follow one
        // another.
        const fs::path& f = *folder_;
        write_file(f / "check.bin", text);
        write_file(f / "check.minisig", signature);
        return run("minisign -V -p " + quoted(f / (std::string(key) + ".pub")) + " -m "
                   + quoted(f / "check.bin") + " -x " + quoted(f / "check.minisig"))
               == 0;
    }

    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the bodies may use path() and
        // text() without looking at folder_.
        if (folder_ == nullptr)
            GTEST_SKIP() << "minisign is not installed (tools/deps.sh native installs it)";
    }

    // Dereferences folder_, so it may be called only once the set-up has made the folder.
    static fs::path path(const char* name) { return *folder_ / name; }
    static std::string text(const char* name) { return read_file(path(name)); }

    // A pointer, so that null can stand for "no minisign"; it is set by SetUpTestSuite and cleared
    // again by TearDownTestSuite.
    static fs::path* folder_;
};

fs::path* ORV_SIGNATURE_SUITE::folder_ = nullptr;

TEST_F(ORV_SIGNATURE_SUITE, KeyIdIsTheOneMinisignShowsInTheKeysComment)
{
    for (const char* name : {"a.pub", "b.pub"}) {
        const std::string comment = line_of(text(name), 1);
        // The id is the last word of the comment, so the text after the last space is compared.
        EXPECT_EQ(key_id_text(key_of(path(name)).id), comment.substr(comment.rfind(' ') + 1));
    }
    // Random keys seldom show what a leading zero does.
    const struct {
        // The id's bytes are printed from last to first, without a leading zero: 0x0b ... 0x09
        // becomes "9CAD...860B", because the last byte, 09, comes first and loses its 0. A zero
        // further in stays, as in "7E0FD046".
        KeyId id;
        const char* text;
    } cases[] = {
        {{0x46, 0xd0, 0x0f, 0x7e, 0x62, 0xf5, 0xea, 0x19}, "19EAF5627E0FD046"},
        {{0x0b, 0x86, 0x72, 0x6b, 0xf3, 0xda, 0xca, 0x09}, "9CADAF36B72860B"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
        {{}, "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_id_text(c.id), c.text);
}

TEST_F(ORV_SIGNATURE_SUITE, Outcomes)
{
    const std::string firmware = text("fw.hex");
    std::string tampered = firmware;
    // Flips the lowest bit of one character and keeps the length. The text has 48 characters, so
    // it is the one at offset 24, a '0' that becomes '1'.
    tampered[tampered.size() / 2] ^= 1;
    const std::string signature = text("fw.hex.minisig");
    const std::string legacy = text("legacy.minisig");
    // The trusted comment changed, its signature left as it was.
    const std::string forged_comment = with_line(signature, 3, "trusted comment: orv_app 9.9.9 for line 2");
    const auto a = keys_in({path("a.pub").string()});
    const auto b = keys_in({path("b.pub").string()});
    // B's key under A's id: the id alone must not make a signature good.
    PublicKey impostor = key_of(path("b.pub"));
    // The checker now finds a key for the signature's id, so the expected verdict is BadSignature
    // and not UntrustedKey.
    impostor.id = a.front().id;
    const std::string a_id = key_id_text(a.front().id), b_id = key_id_text(b.front().id);

    const struct {
        const char* name;
        std::string firmware;
        std::string signature;
        // One case puts b before a, so the right key has to be found by its id and not by being
        // first.
        std::vector<PublicKey> keys;
        SignatureVerdict verdict;
        // Only a part of the message: it is searched for, so a case may give just the words that
        // matter to it.
        std::string message;
        const char* minisign_key;  // the key minisign checks the same pair with
    } cases[] = {
        {"prehashed", firmware, signature, a, SignatureVerdict::Verified,
         "fw.hex: signed by key " + a_id + " (" + path("a.pub").string() + ")", "a"},
        {"legacy", firmware, legacy, a, SignatureVerdict::Verified, "fw.hex: signed by key " + a_id, "a"},
        {"among several trusted keys",
         firmware,
         signature,
         {b.front(), a.front()},
         SignatureVerdict::Verified,
         "(" + path("a.pub").string() + ")",
         "a"},
        {"tampered file", tampered, signature, a, SignatureVerdict::BadSignature,
         "fw.hex: bad signature (sig, key " + a_id + "): the file is not the one that was signed", "a"},
        {"tampered file, legacy", tampered, legacy, a, SignatureVerdict::BadSignature, "bad signature", "a"},
        {"signed by an untrusted key", firmware, text("by-b.minisig"), a, SignatureVerdict::UntrustedKey,
         "fw.hex: signed by key " + b_id + ", which is not a trusted key", "a"},
        {"a key of the signer's id that is not its key",
         firmware,
         signature,
         {impostor},
         SignatureVerdict::BadSignature,
         "bad signature",
         "b"},
        {"tampered trusted comment", firmware, forged_comment, a, SignatureVerdict::BadTrustedComment,
         "fw.hex: the trusted comment of sig is not the one signed by key " + a_id, "a"},
        {"no trusted key",
         firmware,
         signature,
         {},
         SignatureVerdict::UntrustedKey,
         "which is not a trusted key",
         nullptr},
    };
    for (const auto& c : cases) {
        // Adds the case's name to a failure, since all cases fail on the same lines.
        SCOPED_TRACE(c.name);
        const SignatureCheck check = check_signature(c.firmware, c.signature, "sig", c.keys, "fw.hex");
        EXPECT_EQ(check.verdict, c.verdict) << verdict_name(check.verdict) << ": " << check.message;
        EXPECT_NE(check.message.find(c.message), std::string::npos) << check.message;
        if (check.verdict == SignatureVerdict::Verified) {
            // Every case expected to verify was signed by a, so the source must be a's file, also
            // when b is trusted too.
            EXPECT_EQ(check.key_source, path("a.pub").string());
        } else {
            EXPECT_TRUE(check.trusted_comment.empty()) << "an unchecked comment must not be shown";
        }
        // The case without trusted keys has no key file to give minisign, so nothing is compared
        // there.
        if (c.minisign_key != nullptr) {
            // minisign gives only yes or no, so BadSignature, UntrustedKey and BadTrustedComment
            // all have to match a "no".
            EXPECT_EQ(minisign_accepts(c.firmware, c.signature, c.minisign_key),
                      check.verdict == SignatureVerdict::Verified)
                << "minisign's own verdict differs";
        }
    }
}

TEST_F(ORV_SIGNATURE_SUITE, AVerifiedSignatureCarriesItsTrustedCommentKeyAndAlgorithm)
{
    const auto keys = keys_in({path("a.pub").string()});
    // Only the firmware's path and text are given; the signature file is found from the path, as
    // the last expectation of this block shows.
    const SignatureCheck prehashed = check_file_signature(path("fw.hex").string(), text("fw.hex"), keys);
    ASSERT_EQ(prehashed.verdict, SignatureVerdict::Verified) << prehashed.message;
    EXPECT_EQ(prehashed.trusted_comment, "orv_app 2.4.0 for line 2");
    EXPECT_EQ(prehashed.algorithm, SignatureAlgorithm::Prehashed);
    // The id is meaningful only with this flag set, so the test stops here rather than compare an
    // unset one.
    ASSERT_TRUE(prehashed.has_key_id);
    EXPECT_EQ(prehashed.key_id, keys.front().id);
    EXPECT_EQ(prehashed.signature_file, path("fw.hex").string() + ".minisig");

    // Uses check_signature because legacy.minisig does not lie under the name that
    // check_file_signature would derive from fw.hex.
    const SignatureCheck legacy =
        check_signature(text("fw.hex"), text("legacy.minisig"), "legacy.minisig", keys, "fw");
    ASSERT_EQ(legacy.verdict, SignatureVerdict::Verified) << legacy.message;
    EXPECT_EQ(legacy.trusted_comment, "legacy");
    EXPECT_EQ(legacy.algorithm, SignatureAlgorithm::Legacy);
}

TEST_F(ORV_SIGNATURE_SUITE, ASignatureFileWrittenWithCrLfLineEndsStillVerifies)
{
    std::string crlf;
    // Turns each "\n" into "\r\n". The trusted comment is itself signed, so a "\r" left at its end
    // would make its check fail.
    for (const char c : text("fw.hex.minisig"))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const SignatureCheck check =
        check_signature(text("fw.hex"), crlf, "sig", keys_in({path("a.pub").string()}), "fw");
    EXPECT_EQ(check.verdict, SignatureVerdict::Verified) << check.message;
    EXPECT_EQ(check.trusted_comment, "orv_app 2.4.0 for line 2");
}

TEST_F(ORV_SIGNATURE_SUITE, MissingUnreadableAndOversizedSignatureFiles)
{
    const auto keys = keys_in({path("a.pub").string()});
    const fs::path unsigned_file = path("unsigned.hex");
    // The same text as the signed firmware, under a name with no signature beside it: a missing
    // file gives NoSignature, not a bad one.
    write_file(unsigned_file, text("fw.hex"));
    const SignatureCheck missing = check_file_signature(unsigned_file.string(), text("fw.hex"), keys);
    EXPECT_EQ(missing.verdict, SignatureVerdict::NoSignature);
    EXPECT_EQ(missing.message,
              unsigned_file.string() + ": not signed (no " + unsigned_file.string() + ".minisig)");

    const fs::path big = path("big.hex");
    // One byte over the limit. Only the signature file is made; big.hex itself does not exist, as
    // its text is passed in the call.
    write_file(big.string() + ".minisig", std::string(kMaxSignatureFileSize + 1, 'x'));
    const SignatureCheck oversized = check_file_signature(big.string(), "x", keys);
    EXPECT_EQ(oversized.verdict, SignatureVerdict::UnreadableSignature);
    EXPECT_NE(oversized.message.find(big.string() + ".minisig: too large"), std::string::npos)
        << oversized.message;

    const fs::path folder = path("folder.hex");
    // A folder under the signature's name does exist, so it must be reported as unreadable and not
    // as "not signed".
    fs::create_directories(folder.string() + ".minisig");
    const SignatureCheck directory = check_file_signature(folder.string(), "x", keys);
    EXPECT_EQ(directory.verdict, SignatureVerdict::UnreadableSignature);
    EXPECT_NE(directory.message.find("is a directory"), std::string::npos) << directory.message;
}

TEST_F(ORV_SIGNATURE_SUITE, MalformedSignaturesNameTheLineAndWhatIsWrong)
{
    const std::string good = text("fw.hex.minisig");
    const std::string sig_line = line_of(good, 2);
    // The third base64 digit carries the second byte's low bits: "ED" becomes "EF".
    std::string other_algorithm = sig_line;
    // 'Y' is digit 24, 011000 in bits. Its first four bits turn the second byte from 0x44, 'D',
    // into 0x46, 'F'; the last two belong to the byte after the algorithm.
    other_algorithm[2] = 'Y';
    // 74 bytes end in three digits and one '=': the third's two low bits are
    // not the signature's, and set they make another text of the same bytes.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string left_over = sig_line;
    // 74 bytes are 24 groups of three and two bytes more, so 25 groups of four digits: 100. The
    // '=' is at index 99 and the digit to change at 98; a different length would make the next
    // line change something else.
    ASSERT_EQ(left_over.size(), 100u);
    // Flipping the digit's lowest bit changes only a spare bit. A lenient decoder would give the
    // same 74 bytes; the strict one must refuse the text.
    left_over[98] = alphabet[alphabet.find(left_over[98]) ^ 1];
    const struct {
        const char* name;
        std::string text;
        // The start of the reason after "malformed signature: ". The shortened lines are cut at a
        // multiple of four digits, so they stay valid base64 and fail on length: 40 digits are 30
        // bytes, 44 are 33.
        std::string reason;
    } cases[] = {
        {"empty", "", "sig: empty, not a minisign signature"},
        {"bits left over", with_line(good, 2, left_over),
         "sig: line 2: not base64 (bits left over before the padding)"},
        {"unpadded", with_line(good, 2, sig_line.substr(0, 99)),
         "sig: line 2: not base64 (99 digits, not a multiple of 4)"},
        {"no comment line", sig_line + "\n", "sig: line 1: not a minisign signature"},
        {"only a comment", line_of(good, 1) + "\n", "sig: line 2: the signature is missing"},
        {"not base64", with_line(good, 2, "RUR!!!"), "sig: line 2: not base64"},
        {"short signature", with_line(good, 2, sig_line.substr(0, 40)),
         "sig: line 2: the signature is 30 bytes, not 74"},
        {"another algorithm", with_line(good, 2, other_algorithm),
         "sig: line 2: the signature's algorithm is \"EF\", not Ed25519 (\"Ed\" or \"ED\")"},
        {"no trusted comment", line_of(good, 1) + "\n" + sig_line + "\n",
         "sig: line 3: the trusted comment is missing"},
        {"trusted comment without its prefix", with_line(good, 3, "comment: x"),
         "sig: line 3: it must start with \"trusted comment: \""},
        {"no comment signature", with_line(good, 4, ""),
         "sig: line 4: the trusted comment's signature is missing"},
        {"short comment signature", with_line(good, 4, line_of(good, 4).substr(0, 44)),
         "sig: line 4: the trusted comment's signature is 33 bytes, not 64"},
        {"text after the signature", good + "more\n", "sig: line 5: unexpected text after the signature"},
    };
    const auto keys = keys_in({path("a.pub").string()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The firmware is unchanged and the signer's key is trusted, so only the signature text
        // can cause the verdict.
        const SignatureCheck check = check_signature(text("fw.hex"), c.text, "sig", keys, "fw.hex");
        EXPECT_EQ(check.verdict, SignatureVerdict::MalformedSignature) << check.message;
        // rfind with position 0 looks only at the start, so this asks whether the message begins
        // with the reason; more words may follow it.
        EXPECT_EQ(check.message.rfind("malformed signature: " + c.reason, 0), 0u) << check.message;
    }
}

TEST_F(ORV_SIGNATURE_SUITE, MalformedPublicKeysNameTheFileAndLine)
{
    const std::string good = text("a.pub");
    // 42 bytes are exactly 14 groups of three, so this line has 56 digits and no '='. Its first 44
    // digits therefore decode to 33 bytes, a short key and not broken base64.
    const std::string key_line = line_of(good, 2);
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"empty", "", "k.pub: empty, not a minisign public key"},
        {"no comment line", key_line + "\n", "k.pub: line 1: not a minisign public key"},
        {"no key", line_of(good, 1) + "\n", "k.pub: line 2: the key is missing"},
        {"not base64", with_line(good, 2, key_line + "*"), "k.pub: line 2: not base64"},
        {"short key", with_line(good, 2, key_line.substr(0, 44)),
         "k.pub: line 2: the key is 33 bytes, not 42"},
        {"a signature where the key goes", with_line(good, 2, line_of(text("fw.hex.minisig"), 2)),
         "k.pub: line 2: the key is 74 bytes, not 42"},
        {"text after the key", good + "x\n", "k.pub: line 3: unexpected text after the key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_public_key(c.text, "k.pub");
        // Stops the test if a key was returned, since std::get for the text below would then
        // throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed).rfind(c.reason, 0), 0u) << std::get<std::string>(parsed);
    }
}

TEST_F(ORV_SIGNATURE_SUITE, TrustedKeysComeFromTheFilesGivenAndTheFoldersPubFiles)
{
    const fs::path keys = path("trusted");
    fs::create_directories(keys);
    // Copied in the opposite order of their names, so the order expected below cannot come from
    // the order in which they were made.
    fs::copy_file(path("b.pub"), keys / "2-b.pub");
    fs::copy_file(path("a.pub"), keys / "1-a.pub");
    write_file(keys / "notes.txt", "not a key");
    // Has the right ending but starts with a dot. Neither this file nor notes.txt holds a key, so
    // reading either would make the load fail.
    write_file(keys / ".editor-leftover.pub", "not a key");
    const auto loaded = keys_in({path("b.pub").string()}, keys.string());
    // b's key is given as a file and also lies in the folder, and both count: the given file comes
    // first, then the folder's two by name.
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(loaded[0].source, path("b.pub").string());
    EXPECT_EQ(loaded[1].source, (keys / "1-a.pub").string());
    EXPECT_EQ(loaded[2].source, (keys / "2-b.pub").string());
    EXPECT_EQ(loaded[1].id, key_of(path("a.pub")).id);

    // A folder that is not there holds no keys; a key file that is not there is an error.
    EXPECT_TRUE(keys_in({}, path("no-such-folder").string()).empty());
    EXPECT_EQ(load_error({path("none.pub").string()}), path("none.pub").string() + ": no such file");
    // The folder argument names a file here, which is an error, unlike a folder that does not
    // exist.
    EXPECT_EQ(load_error({}, path("a.pub").string()), path("a.pub").string() + ": not a folder");
}

TEST_F(ORV_SIGNATURE_SUITE, ABadFileAmongTheTrustedKeysIsAnErrorNamingIt)
{
    const fs::path keys = path("bad-keys");
    // Makes bad-keys as well as a folder inside it whose name ends in .pub, so the name alone
    // picks it as a key file.
    fs::create_directories(keys / "sub.pub");
    EXPECT_EQ(load_error({}, keys.string()), (keys / "sub.pub").string() + ": is a directory");
    // Each bad entry is removed before the next is made, so the error can only be about the one
    // being tested.
    fs::remove(keys / "sub.pub");
    write_file(keys / "big.pub", std::string(kMaxKeyFileSize + 1, 'x'));
    EXPECT_EQ(load_error({}, keys.string()).rfind((keys / "big.pub").string() + ": too large", 0), 0u);
    fs::remove(keys / "big.pub");
    // "RWQ=" is valid base64: three digits and one '=' give 2 bytes, with no bits left over. The
    // load therefore fails on the key's length, and the message names the file and its second
    // line.
    write_file(keys / "broken.pub", "untrusted comment: x\nRWQ=\n");
    EXPECT_EQ(load_error({}, keys.string()),
              (keys / "broken.pub").string() + ": line 2: the key is 2 bytes, not 42");
}

}  // namespace
}  // namespace orv
