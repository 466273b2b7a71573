// What a log line costs the thread that logs it: the Debug line each request
// to is_logged writes, against a plain copy of its bytes into a buffer of the
// thread's own (handing the bytes over at its cheapest). The log is /dev/null,
// so the writer's disk is not what is measured.
//   build/log_bench [--benchmark_filter=...]
// Per line: the time shown divided by 64 (a round), or 1/items_per_second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace {

// 127 bytes in the file with its level and time.
constexpr std::string_view kMessage = "Request ip: 127.0.0.1:54321, method: GET, url: /customer_api/is_logged";
constexpr int kRound = 64;

// A round of lines at a time; between rounds, outside the timing, the writer
// catches up, as it does between the bursts of a busy server.
void DebugLine(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kRound; ++i) logging::Debug(kMessage);
        state.PauseTiming();
        logging::Flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRound);
}

// Line after line with no pause: as fast as the writer takes them in the end.
void DebugLineSustained(benchmark::State& state) {
    for (auto _ : state) logging::Debug(kMessage);
    state.SetItemsProcessed(state.iterations());
}

void CopyToThreadBuffer(benchmark::State& state) {
    thread_local char buffer[64 << 10];
    size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRound; ++i) {
            if (at + kMessage.size() > sizeof buffer) at = 0;
            std::memcpy(buffer + at, kMessage.data(), kMessage.size());
            at += kMessage.size();
            benchmark::ClobberMemory();
        }
        state.PauseTiming();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRound);
}

BENCHMARK(DebugLine)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(CopyToThreadBuffer)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(DebugLineSustained)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!logging::SetupFile("/dev/null", &error)) return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logging::Flush();
    return 0;
}
