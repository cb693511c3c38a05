// The core library's digests against OpenSSL's libcrypto (what `openssl speed` measures), in turn in
// one run over the same buffer.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "System/Hash/Digest.h"
#include "bench/SideBySide.h"

namespace {

// 64 << 20 is 67108864 bytes, exactly 4096 steps of 16 KiB, which the loops that step through the
// buffer rely on.
constexpr size_t kBytes = size_t{64} << 20;

// Filled on the first call and kept for the rest of the run, so a benchmark calls it once before
// timing; otherwise the first timed side would also pay for filling 64 MiB.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(kBytes);
        uint32_t state = 12345;
        for (uint8_t& byte : bytes) {
            // Unsigned arithmetic wraps modulo 2^32, so the bytes are the same in every run. The
            // top byte is taken because the low bits of such a generator repeat after short
            // periods. From 12345 the first state is 3554416254, whose top byte is 211.
            state = state * 1103515245u + 12345u;
            byte = static_cast<uint8_t>(state >> 24);
        }
        return bytes;
    }();
    return data;
}

// libcrypto's one-shot digest, as `openssl speed -evp` runs it.
double Libcrypto(const EVP_MD* md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    return bench::Seconds([&] {
        EVP_Digest(Data().data(), Data().size(), digest, &size, md, nullptr);
        benchmark::DoNotOptimize(digest);
    });
}

// Context must offer kDigestSize and a static Hash taking digest, data and size.
template <typename Context>
double Ours() {
    uint8_t digest[Context::kDigestSize];
    return bench::Seconds([&] {
        Context::Hash(digest, Data().data(), Data().size());
        benchmark::DoNotOptimize(digest);
    });
}

void BM_MD5(benchmark::State& state) {
    Data();  // made before the clock runs
    bench::RunSideBySide(state, "MD5 of 64 MiB in one call", "libcrypto EVP_Digest(md5)", bench::Rounds(9),
                         Ours<Zentrova::MD5>, [] { return Libcrypto(EVP_md5()); }, double(kBytes));
}
BENCHMARK(BM_MD5)->Apply(bench::InTurn);

void BM_SHA1(benchmark::State& state) {
    Data();
    bench::RunSideBySide(state, "SHA-1 of 64 MiB in one call", "libcrypto EVP_Digest(sha1)", bench::Rounds(9),
                         Ours<Zentrova::SHA1>, [] { return Libcrypto(EVP_sha1()); }, double(kBytes));
}
BENCHMARK(BM_SHA1)->Apply(bench::InTurn);

// The blocks of the streaming transport and the archive library are digested a few KiB at a time.
void BM_MD5_16KiBUpdates(benchmark::State& state) {
    Data();
    // Has to divide kBytes: each pass hands over a full step without checking what is left, so a
    // remainder would make the last one read past the buffer.
    constexpr size_t kStep = 16384;
    auto ours = [] {
        uint8_t digest[16];
        return bench::Seconds([&] {
            Zentrova::MD5 context;
            Zentrova::MD5::Init(&context);
            for (size_t at = 0; at < kBytes; at += kStep) {
                Zentrova::MD5::Update(&context, Data().data() + at, kStep);
            }
            Zentrova::MD5::Final(&context, digest);
            benchmark::DoNotOptimize(digest);
        });
    };
    auto theirs = [] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        // Allocated before the clock starts and freed after it stops, so the timing holds just
        // init, updates and final, as on our side, where the context is a local variable.
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        double seconds = bench::Seconds([&] {
            EVP_DigestInit_ex(context, EVP_md5(), nullptr);
            for (size_t at = 0; at < kBytes; at += kStep) {
                EVP_DigestUpdate(context, Data().data() + at, kStep);
            }
            EVP_DigestFinal_ex(context, digest, &size);
            benchmark::DoNotOptimize(digest);
        });
        EVP_MD_CTX_free(context);
        return seconds;
    };
    bench::RunSideBySide(state, "MD5 of 64 MiB in 16 KiB updates", "libcrypto EVP_DigestUpdate(md5)",
                         bench::Rounds(9), ours, theirs, double(kBytes));
}
BENCHMARK(BM_MD5_16KiBUpdates)->Apply(bench::InTurn);

}  // namespace
