// Peak memory of the service process while eight clients send bodies of the largest size at once,
// in the three forms a body can take. The service runs as its own process, so that only its
// memory is counted, and any build of it can be measured:
//   service_memory_bench [--service=PATH] [benchmark options]
// Counters: peak_mb, the service's peak resident size above its size before the bodies came;
// cpu_s, the service's CPU time (user and system) per round.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "service/face_service.h"

namespace {

// Path of the service executable, which main replaces with the value of --service= before any
// benchmark starts.
std::string gServicePath = QUILL_SERVICE_EXECUTABLE;

// The service as a child process on a free port.
class ServiceProcess {
  public:
    // Starts the service with its standard error on a pipe and reads that pipe until the service
    // reports its port. If the pipe, fork or exec fails, or the child exits first, port_ stays 0,
    // which the benchmark treats as "cannot start".
    ServiceProcess() {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(pipeFds[1], 2);
            ::close(pipeFds[0]);
            ::execl(gServicePath.c_str(), gServicePath.c_str(), "--port", "0", "--workers", "2",
                    "--cert", QUILL_TEST_SERVICE_CERT, "--key", QUILL_TEST_SERVICE_KEY, "--assets",
                    QUILL_SAMPLES_DIR, "--quiet",
                    static_cast<char*>(nullptr));
            // Reached only if execl fails; _Exit skips the exit handlers and stream flushes the
            // child inherited through fork.
            std::_Exit(127);
        }
        ::close(pipeFds[1]);
        // It names its port once it listens.
        std::string output;
        char buffer[512];
        while (port_ == 0) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            output.append(buffer, static_cast<std::size_t>(n));
            const std::size_t at = output.find("https://127.0.0.1:");
            if (at != std::string::npos && output.find(' ', at + 18) != std::string::npos) {
                port_ = std::atoi(output.c_str() + at + 18);
            }
        }
        // Keep reading its standard error, so that it never blocks on a full pipe.
        drain_ = std::thread([fd = pipeFds[0]] {
            char sink[512];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
            ::close(fd);
        });
    }
    // Kill and reap first, so the drain thread's read sees end of file; joining first would block
    // while the service lives.
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) {
            drain_.join();
        }
    }
    int port() const { return port_; }

    // Returns the number after a /proc status field such as "VmRSS:" (stol skips the spaces and
    // stops at " kB"), or -1 if the field is absent.
    long StatusKb(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) {
                return std::stol(line.substr(std::strlen(field)));
            }
        }
        return -1;
    }
    // Writing 5 to clear_refs makes Linux reset the peak resident size (VmHWM) to the current
    // size, so each round measures its own peak.
    void ResetPeak() const {
        std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
    }
    // Sums user and system time from /proc/<pid>/stat, returning 0 if the file cannot be parsed.
    // Parsing starts after the last ')' because the command name may contain spaces. fields[0] is
    // field 3, so utime (14) is fields[11] and stime (15) is fields[12]. Both are in clock ticks
    // and are divided by ticks per second.
    double CpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return 0;
        }
        // Fields after the command: state is field 3, utime 14, stime 15.
        std::vector<std::string> fields;
        std::size_t at = close + 2;
        while (at < text.size()) {
            const std::size_t space = text.find(' ', at);
            fields.push_back(text.substr(at, space - at));
            if (space == std::string::npos) {
                break;
            }
            at = space + 1;
        }
        if (fields.size() < 13) {
            return 0;
        }
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::thread drain_;
};

// Builds a body of about size bytes. For JSON, 200 bytes are left for the wrapper and the rest is
// split between the two equal images (size 1000 gives two 400-byte images). The form body is
// exactly size bytes, since its prefix is 16 characters.
std::string Body(int kind, std::size_t size) {
    const std::size_t half = (size - 200) / 2;
    auto merge = [](const std::string& image, const char* type) {
        return R"({"image_template":{"image":")" + image + R"(","image_type":")" + type +
               R"("},"image_target":{"image":")" + image + R"(","image_type":")" + type +
               R"("},"version":"2.0"})";
    };
    switch (kind) {
        case 0:  // bytes outside ASCII between the quotes: read literally
            return merge(std::string(half, '\xc8'), "URL");
        case 1:  // strict JSON
            return merge(std::string(half, 'A'), "BASE64");
        default:  // a face check form
            return "type=face&image=" + std::string(size - 16, 'A');
    }
}

void BM_LargestBodiesAtOnce(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    constexpr int kClients = 8;
    ServiceProcess service;
    if (service.port() == 0) {
        state.SkipWithError(("cannot start " + gServicePath).c_str());
        return;
    }
    // Staying 1024 bytes under the limit keeps each body plus its headers within the allowed
    // request size.
    const std::size_t size = quill::service::ServiceLimits().maxRequestBytes - 1024;
    const std::string body = Body(kind, size);
    const char* path = kind == 2 ? "/aidemo" : "/aidemo?type=merge&apiType=face";
    const std::string cert = QUILL_TEST_SERVICE_CERT;
    long peakKb = 0;
    double cpu = 0;
    bool failed = false;
    // Each round takes the resident size as a baseline, clears the peak, sends all eight bodies at
    // once, and records the peak above that baseline. peakKb keeps the largest round, and cpu is
    // summed, then averaged per round.
    for (auto _ : state) {
        const long before = service.StatusKb("VmRSS:");
        const double cpuBefore = service.CpuSeconds();
        service.ResetPeak();
        std::vector<std::thread> clients;
        std::vector<int> status(kClients, 0);
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                httplib::SSLClient client("127.0.0.1", service.port());
                client.set_ca_cert_path(cert.c_str());
                client.enable_server_certificate_verification(true);
                client.set_read_timeout(300, 0);
                client.set_write_timeout(300, 0);
                const auto res = client.Post(path, body, "application/x-www-form-urlencoded");
                status[i] = res ? res->status : 0;
            });
        }
        for (auto& t : clients) {
            t.join();
        }
        peakKb = std::max(peakKb, service.StatusKb("VmHWM:") - before);
        cpu += service.CpuSeconds() - cpuBefore;
        // Only a missing reply counts as failure; any HTTP status, including an error status, is
        // accepted.
        for (int s : status) {
            failed = failed || s == 0;
        }
    }
    if (failed) {
        state.SkipWithError("a request got no reply");
    }
    static const char* const kNames[] = {"literal JSON", "strict JSON", "form"};
    state.SetLabel(kNames[kind]);
    state.counters["peak_mb"] = static_cast<double>(peakKb) / 1024.0;
    state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LargestBodiesAtOnce)
    ->DenseRange(0, 2)
    ->ArgName("kind")
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) == 0) {
            gServicePath = argv[i] + 10;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
