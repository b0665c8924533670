// The cost of trusting a firmware file and recording a board: its SHA-256, a
// minisign signature check (prehashed and legacy), the CRC-32 of read-back
// bytes, and one station record appended on disk.
#include "firmware/digest.hpp"
#include "firmware/signature.hpp"
#include "update/crc32.hpp"
#include "update/station_record.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

// Prepares the inputs before each timing loop, so that only the digest, signature check, checksum
// or append is timed. The text comes from a fixed seed and is the same for a given size on every
// run, while sign makes a new key pair on each call and builds a complete signature file around
// it. The signature benchmark passes that key and file to check_signature and reports an error
// unless the verdict is Verified. The append benchmark works on a temporary file, which it removes
// after its loop.
std::string random_text(std::size_t size)
{
    std::mt19937 random(7);
    std::string text(size, '\0');
    for (char& c : text)
        c = static_cast<char>(random());
    return text;
}

std::string base64(const unsigned char* bytes, std::size_t size)
{
    // The encoded length includes the terminating NUL that sodium_bin2base64 writes, and the
    // resize below cuts it off: 74 bytes need 101 characters here and leave 100.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// A key made for the run and a signature file of `text` in minisign's format.
struct Signed {
    // Holds the one public key that matches signature_file; the secret key stays local to sign.
    std::vector<orv::PublicKey> keys;
    std::string signature_file;
};

Signed sign(const std::string& text, bool prehashed)
{
    // Has to come before the other sodium calls. A repeated call returns 1, which is no failure,
    // so only a negative result aborts.
    if (sodium_init() < 0) std::abort();
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES], secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);
    orv::PublicKey key;
    randombytes_buf(key.id.data(), key.id.size());
    std::copy(std::begin(public_key), std::end(public_key), key.key.begin());

    unsigned char digest[64];
    // Without a key this is BLAKE2b, here with the 64-byte output that minisign signs in prehashed
    // mode.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    // The 74 bytes are 2 algorithm letters, 8 bytes of key id from offset 2 and 64 of signature
    // from offset 10. ED marks a signature over the digest, Ed one over the text itself.
    unsigned char line[74] = {'E',
                              prehashed ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d')};
    std::copy(key.id.begin(), key.id.end(), line + 2);
    if (prehashed) {
        crypto_sign_detached(line + 10, nullptr, digest, sizeof digest, secret_key);
    } else {
        crypto_sign_detached(line + 10, nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                             text.size(), secret_key);
    }
    const std::string comment = "orv_app for the benchmark";
    // The second signature covers the 64 raw signature bytes followed by the comment, without its
    // "trusted comment: " prefix, and so ties the comment to this signature. The file below must
    // carry exactly the same comment, or the two no longer match.
    std::string global(reinterpret_cast<const char*>(line + 10), 64);
    global += comment;
    unsigned char global_signature[64];
    crypto_sign_detached(global_signature, nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                         global.size(), secret_key);
    Signed result;
    result.keys.push_back(key);
    result.signature_file = "untrusted comment: benchmark\n" + base64(line, sizeof line)
                            + "\ntrusted comment: " + comment + "\n"
                            + base64(global_signature, sizeof global_signature) + "\n";
    return result;
}

void BM_Sha256(benchmark::State& state)
{
    const std::string text = random_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(orv::sha256(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(100 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_SignatureCheck(benchmark::State& state)
{
    const std::string text = random_text(static_cast<std::size_t>(state.range(0)));
    // Signing is done once, outside the timing; a nonzero second argument selects the prehashed
    // form.
    const Signed signed_text = sign(text, state.range(1) != 0);
    for (auto _ : state) {
        const auto check = orv::check_signature(text, signed_text.signature_file, "fw.hex.minisig",
                                                signed_text.keys, "fw.hex");
        // A rejection could return early and pass for a fast check, so any other verdict marks the
        // run as failed.
        if (check.verdict != orv::SignatureVerdict::Verified) state.SkipWithError(check.message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// {bytes, prehashed}
BENCHMARK(BM_SignatureCheck)
    ->Args({100 << 10, 1})
    ->Args({1 << 20, 1})
    ->Args({1 << 20, 0})
    ->Args({16 << 20, 1});

void BM_Crc32(benchmark::State& state)
{
    const std::string text = random_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(orv::crc32(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(1 << 20);

// Dominated by the fsync that puts each record on disk.
void BM_AppendRecord(benchmark::State& state)
{
    // The process id keeps benchmark processes that run at the same time from sharing a file.
    const auto path =
        std::filesystem::temp_directory_path() / ("orv-bench-report-" + std::to_string(::getpid()));
    orv::StationRecord record;
    record.serial = "ORV0042";
    record.operation = "update";
    record.result_text = "Update complete";
    const auto format = state.range(0) != 0 ? orv::ReportFormat::Csv : orv::ReportFormat::JsonLines;
    for (auto _ : state) {
        // A filled optional carries the error text; an empty one means success.
        if (auto error = orv::append_record(path.string(), record, format))
            state.SkipWithError(error->c_str());
    }
    // The next run in this process uses the same path, so removing the file lets it start without
    // the records added here.
    std::filesystem::remove(path);
}
// Argument 0 selects JSON Lines and 1 selects CSV. Real time is measured because waiting for the
// disk uses hardly any CPU time.
BENCHMARK(BM_AppendRecord)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
