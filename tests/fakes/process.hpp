#pragma once
// Runs the program under test as a child process with its own environment,
// capturing standard output and standard error.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class Process {
public:
    // env replaces the environment entirely (plus PATH).
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& workdir = "");
    ~Process();  // kills the child if it still runs

    // Waits for the exit; nullopt on time-out (the child keeps running).
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    void Kill();
    // Sends the signal (the child may still be running when this returns).
    void Signal(int sig);
    int Pid() const { return pid_; }
    bool Running();
    std::string Stdout();  // what was captured so far
    std::string Stderr();

private:
    void Drain(bool block);
    void Ended();  // once the child has ended
    int pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    std::optional<int> status_;
};

// Runs to completion (bounded by timeout) and returns exit code, stdout, stderr.
struct RunResult {
    int code = -1;
    std::string out, err;
};
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
              const std::string& workdir = "");

// A TCP port on 127.0.0.1 that nothing is bound to and that no other test
// process is handed while this one runs (see process.cpp).
unsigned short FreePort();
// Polls until a TCP connection to 127.0.0.1:port succeeds.
bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout);

// Polls every 20 ms until the condition holds (true) or the time is up (false).
template <class F>
bool Eventually(F condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testenv
