#include "fakes/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "runtime/fiber.hpp"

namespace testenv {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& workdir) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    if (!env.count("PATH")) envs.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Nothing else of the test's goes with it: a fake peer's listening
        // socket inherited would keep its port taking connections after the
        // test closed it.
        if (::close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::close(fd);
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // A report of an earlier process that had this id is not this one's.
    if (const std::string report = runtime::fiber::StackReportFile(pid_); !report.empty()) ::unlink(report.c_str());
    out_fd_ = out[0];
    err_fd_ = err[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    Kill();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void Process::Drain(bool block) {
    char buf[4096];
    for (int fd : {out_fd_, err_fd_}) {
        if (fd < 0) continue;
        for (;;) {
            if (block) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 200) <= 0) break;
            }
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            (fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
    }
}

bool Process::Running() {
    if (status_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Ended();
        return false;
    }
    return true;
}

void Process::Ended() {
    // A test build of the server writes down each fiber that used more than
    // half of its stack: the test that ran it fails.
    const std::string report = runtime::fiber::StackReportFile(pid_);
    if (report.empty()) return;
    std::ifstream in(report);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    ::unlink(report.c_str());
    ADD_FAILURE() << "a fiber of process " << pid_ << " used more than half of its stack:\n" << text.str();
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        Drain(false);
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Drain(true);
    return status_;
}

void Process::Kill() {
    if (pid_ > 0 && Running()) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = 128 + SIGKILL;
        Ended();
    }
}

void Process::Signal(int sig) {
    if (pid_ > 0 && Running()) ::kill(pid_, sig);
}

std::string Process::Stdout() {
    Drain(false);
    return out_;
}

std::string Process::Stderr() {
    Drain(false);
    return err_;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, std::chrono::milliseconds timeout,
              const std::string& workdir) {
    Process p(program, args, env, workdir);
    auto code = p.Wait(timeout);
    RunResult r;
    r.code = code ? *code : -1;
    r.out = p.Stdout();
    r.err = p.Stderr();
    return r;
}

namespace {

// The lowest port the kernel hands out on its own (bind to port 0, the local
// end of an outgoing connection).
int EphemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return in >> low && low > 0 ? low : 32768;
}

// Nothing bound to the port on any address, listening or not (no
// SO_REUSEADDR: a connection in TIME_WAIT also counts).
bool PortUnused(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The port is taken from below the kernel's ephemeral range, so no outgoing
// connection and no bind to port 0 can be given it between this call and the
// server's bind, and it is reserved by a lock file held for the life of this
// process, so no other test process running beside this one is given it too.
unsigned short FreePort() {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/portal-test-ports";
        mkdir(d.c_str(), 0777);
        chmod(d.c_str(), 01777);
        return d;
    }();
    const int high = std::min(EphemeralLow(), 65536) - 1, low = 20000;
    if (high - low < 1000) throw std::runtime_error("FreePort: the ephemeral port range leaves no room below it");
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(low, high);
    // The tests' shared database server restarts on its fixed port in some
    // tests: never handed out, even while it is down.
    const char* dbPort = std::getenv("PORTAL_TEST_DB_PORT");
    const int shared = dbPort ? std::atoi(dbPort) : 0;
    for (int tries = 0; tries < 2000; ++tries) {
        const auto port = static_cast<unsigned short>(pick(rng));
        if (port == shared) continue;
        const std::string path = dir + "/" + std::to_string(port);
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Held until this process ends: a test restarts its server on the port.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !PortUnused(port)) {
            close(fd);
            continue;
        }
        return port;
    }
    throw std::runtime_error("FreePort: no free port found in " + dir);
}

bool WaitForPort(unsigned short port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace testenv
