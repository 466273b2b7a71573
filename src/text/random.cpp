#include "text/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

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

}  // namespace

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
