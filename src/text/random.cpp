#include "text/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

namespace text {

namespace {

const char kLetterRunes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct SharedRandom {
    std::mutex mu;
    std::mt19937_64 engine;
    SharedRandom() {
        uint64_t seed[4] = {};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
            // Fall back to the kernel's source; never to a fixed seed.
            if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
                std::random_device rd;
                for (auto& s : seed) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
            }
        }
        std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
        engine.seed(seq);
    }
};

SharedRandom& Shared() {
    static SharedRandom r;
    return r;
}

// Bumped in a forked child: every store filled before the fork is stale.
std::atomic<uint64_t> g_forks{0};

struct SecureStore {
    unsigned char bytes[512];
    std::size_t left = 0;  // unused bytes, at the end of bytes
    uint64_t forks = 0;    // g_forks when filled
    ~SecureStore() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

}  // namespace

bool SecureRandomBytes(unsigned char* out, std::size_t n) {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    thread_local SecureStore store;
    const uint64_t forks = g_forks.load(std::memory_order_relaxed);
    if (store.forks != forks) {
        OPENSSL_cleanse(store.bytes, sizeof store.bytes);
        store.left = 0;
        store.forks = forks;
    }
    if (n > sizeof store.bytes / 4) return RAND_bytes(out, static_cast<int>(n)) == 1;
    if (store.left < n) {
        if (RAND_bytes(store.bytes, sizeof store.bytes) != 1) {
            store.left = 0;
            return false;
        }
        store.left = sizeof store.bytes;
    }
    unsigned char* from = store.bytes + (sizeof store.bytes - store.left);
    std::memcpy(out, from, n);
    OPENSSL_cleanse(from, n);  // handed out: not kept
    store.left -= n;
    return true;
}

uint64_t RandN(uint64_t bound) {
    if (bound == 0) return 0;
    SharedRandom& r = Shared();
    std::lock_guard<std::mutex> lock(r.mu);
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(r.engine);
}

std::string RandStringRunes(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(kLetterRunes[RandN(52)]);
    return out;
}

}  // namespace text
