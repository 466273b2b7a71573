#pragma once
// The hold file's tests' fixture: a hold file of the test's own, read and
// written as the ledger's would be, and what several of the tests share (a
// sync that counts, a key reader over a table, a write that fails).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "app/startup.hpp"
#include "ledger/billing.hpp"
#include "ledger/ledger.hpp"
#include "ledger/testing.hpp"
#include "ledger/locks.hpp"
#include "ledger/transfer.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/test_ledger.hpp"

namespace orderholds {

using testenv::TestLedger;

using ledger::HoldKind;
using ledger::Move;
using logging::Level;
using testenv::LogCapture;

constexpr int64_t kWait = 2, kSuccess = 1, kError = 0, kCanceled = 3, kMissing = -1;

class HoldFile : public ::testing::Test {
protected:
    void SetUp() override {
        path = (std::filesystem::temp_directory_path() /
                ("holds-wal-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        std::filesystem::remove(path);
    }
    void TearDown() override {
        ledger::Load(TestLedger(), "", nullptr);
        std::filesystem::remove(path);
    }

    void Write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
    std::string Read() {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string path;
};

// Counts the syncs of the file, syncing for real.
inline std::atomic<int> syncCount{0};
inline int countingSync(int fd) {
    ++syncCount;
    return ::fdatasync(fd);
}

using Keyed = std::map<std::pair<std::string, std::string>, std::optional<ledger::KeyedOrder>>;

// A key reader over a table: a key not in it has no order.
inline ledger::KeyReader KeyTable(const Keyed& table, std::vector<std::string>* asked = nullptr) {
    return [&table, asked](const std::string& name, const std::string& transactionID)
               -> std::optional<ledger::KeyedOrder> {
        if (asked) asked->push_back(name + "|" + transactionID);
        auto it = table.find({name, transactionID});
        return it == table.end() ? std::optional<ledger::KeyedOrder>(ledger::KeyedOrder{}) : it->second;
    };
}

inline ssize_t failingWrite(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

}  // namespace orderholds
