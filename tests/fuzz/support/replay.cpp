// Replays the stored inputs of every fuzz target through its body: the seeds
// (tests/fuzz/seeds/<target>/) and the inputs that once failed
// (tests/fuzz/corpus/<target>/), so a fixed fault stays fixed. Each input
// runs in a fiber, as the fuzzer runs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "../fuzz_target.hpp"

namespace fuzz {

namespace {

// A static inside the function is built at the first call, so a target may register during static
// initialization, whatever the order in which source files are initialized.
std::vector<Target>& Registry() {
    static std::vector<Target> targets;
    return targets;
}

const std::filesystem::path kFuzzDir = std::filesystem::path(PORTAL_SOURCE_DIR) / "tests" / "fuzz";

std::vector<std::filesystem::path> InputsOf(const std::string& target) {
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"seeds", "corpus"}) {
        const auto dir = kFuzzDir / kind / target;
        // A target without one of the two directories is no error here; the test below asks only
        // that both together hold an input.
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // The order of a directory iterator is unspecified; sorting makes each run replay the inputs
    // in the same order.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

bool Register(const char* name, Body body) {
    Registry().push_back({name, body});
    return true;
}

const std::vector<Target>& Targets() { return Registry(); }

// Records the failure and returns, so a target runs on past a failed check here and must not rely
// on the check having stopped it.
void Violated(const char* what, const char* file, int line) {
    ADD_FAILURE_AT(file, line) << "FUZZ_CHECK failed: " << what;
}

}  // namespace fuzz

TEST(FuzzCorpus, EveryStoredInputPassesItsTarget) {
    // With no target registered the loop would check nothing and pass.
    ASSERT_FALSE(fuzz::Targets().empty());
    for (const auto& target : fuzz::Targets()) {
        const auto inputs = fuzz::InputsOf(target.name);
        EXPECT_FALSE(inputs.empty()) << target.name << " has no seed";
        for (const auto& file : inputs) {
            SCOPED_TRACE(file.string());
            std::ifstream in(file, std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            fuzz::Run(target.body, data);
        }
    }
}

// Inputs under a misspelt or outdated directory name would never be replayed, because the test
// above looks only under the names of registered targets.
TEST(FuzzCorpus, StoredInputsBelongToATarget) {
    std::set<std::string> names;
    for (const auto& target : fuzz::Targets()) names.insert(target.name);
    for (const char* kind : {"seeds", "corpus"}) {
        const auto dir = fuzz::kFuzzDir / kind;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            EXPECT_TRUE(names.count(entry.path().filename().string())) << entry.path() << " names no fuzz target";
    }
}
