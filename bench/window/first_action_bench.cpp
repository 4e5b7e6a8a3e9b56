// How soon the tool is ready, and whether the first action of a session is as quick as the rest.
// Every session starts the real service as its own process (a free port, the test certificate)
// and the real window in a process of its own (offscreen), so that every first use really is one:
//   first_action_bench [--service=PATH] [benchmark options]
// Counters, in milliseconds unless named otherwise:
//   service_answer   from the service's exec to its first answer (a sample photograph)
//   window           from the window process's start to its window being shown
//   check_first      the first face check, press to verdict (a dropped 512-px PNG)
//   check_steady     the median of five later face checks
//   merge_first      the first merge, press to picture (the two 512-px samples)
//   merge_steady     the median of five later merges
//   client_cpu, service_cpu   CPU seconds (user and system) of each process over the session
// BM_Session/settle:N lets the window wait N ms after it is shown before the first press, as a
// user choosing files would; settle 0 presses as soon as the window is up.
//
// The parts of a first merge, each timed first and second in a fresh process:
//   first_action_bench --service-parts      models, detection, landmarks, merge, per thread
//   BM_ClientParts                          TLS connection, JSON engine, picture decode
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "app/app_state.h"
#include "app/handlers.h"
#include "app/merge_faces.h"
#include "app/merge_reply.h"
#include "app/texts.h"
#include "http/file_fetch.h"
#include "http/reply_text.h"
#include "http/web_request.h"
#include "http/web_settings.h"
#include "json/json_document.h"
#include "service/face_models.h"
#include "service/face_service.h"
#include "service/face_worker.h"
#include "text/base64.h"
#include "window/main_window.h"
#include "window/picture_box.h"
#include "window/qt_setup.h"
#include "window/start_up_warmth.h"

namespace {

using Clock = std::chrono::steady_clock;
std::string gServicePath = QUILL_SERVICE_EXECUTABLE;
std::string gSelf;

const std::string kTemplateFile = QUILL_SAMPLES_DIR "/astronaut.png";   // 512 x 512
const std::string kTargetFile = QUILL_SAMPLES_DIR "/grace_hopper.png";  // 512 x 600

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stod(field);
        } else if (i == 15) {
            stime = std::stod(field);
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t Spawn(const std::vector<std::string>& args, int outFd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (outFd >= 0) {
            ::dup2(outFd, 1);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        std::vector<char*> argv;
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        std::_Exit(127);
    }
    return pid;
}

// The service as a child process on a free port, from its exec until destruction.
class ServiceProcess {
  public:
    ServiceProcess() : port_(FreePort()) {
        started_ = Clock::now();
        pid_ = Spawn({gServicePath, "--port", std::to_string(port_), "--workers", "2", "--cert",
                      QUILL_TEST_SERVICE_CERT, "--key", QUILL_TEST_SERVICE_KEY, "--assets",
                      QUILL_SAMPLES_DIR, "--quiet"},
                     -1);
    }
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Milliseconds from the exec to the first answer; negative when none came within a minute.
    double WaitForAnswer() const {
        while (Clock::now() - started_ < std::chrono::seconds(60)) {
            httplib::SSLClient client("127.0.0.1", port_);
            client.set_ca_cert_path(QUILL_TEST_SERVICE_CERT);
            client.enable_server_certificate_verification(true);
            client.set_connection_timeout(1, 0);
            const auto reply = client.Get(std::string(quill::service::kTemplateSamplePath));
            if (reply && reply->status == 200) {
                return Ms(Clock::now() - started_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return -1;
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    int port_;
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// Runs `args` (this program in one of its child modes) and reads its "name=value" lines.
std::map<std::string, double> RunChild(const std::vector<std::string>& args, double& cpu) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return {};
    }
    const pid_t pid = Spawn(args, fds[1]);
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::map<std::string, double> values;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = std::stod(line.substr(equals + 1));
        }
    }
    return values;
}

// ----- the window's side, in a child process -----

// The window, but a message box is noted instead of waiting for a press.
class BenchUi final : public quill::UiPort {
  public:
    explicit BenchUi(quill::MainWindow& window) : window_(window) {}
    void MessageBox(const quill::GbkText& text, int) override {
        std::fprintf(stderr, "box: %s\n", text.bytes().c_str());
        ++boxes;
    }
    bool InputBox(const quill::GbkText&, const quill::GbkText&, quill::GbkText&) override {
        return false;
    }
    void SetFileDialogFilter(const quill::GbkText&) override {}
    bool OpenFileDialog() override { return false; }
    quill::GbkText FileDialogFileName() override { return {}; }
    bool SetPicture(quill::PictureBox box, const quill::Bytes& bytes) override {
        return window_.SetPicture(box, bytes);
    }
    int CheckBoxState() override { return window_.CheckBoxState(); }
    quill::Bytes ReadWholeFile(const quill::GbkText& path) override {
        return window_.ReadWholeFile(path);
    }
    quill::Bytes HttpFileRead(const quill::GbkText& url) override {
        return window_.HttpFileRead(url);
    }
    void RunWhileBusy(const std::function<void()>& work) override { window_.RunWhileBusy(work); }

    int boxes = 0;

  private:
    quill::MainWindow& window_;
};

void Settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (timer.elapsed() < ms);
}

// What main() does before the window shows, with the test certificate for trust.
quill::AppContext StartLikeTheProgram(int port, const char* cert) {
    quill::KeepQtSettingsInMemory();
    quill::InstallChineseQtTexts();
    quill::AppContext app;
    app.addresses = quill::ServiceAddresses::ForHost("https://127.0.0.1:" + std::to_string(port));
    quill::WebSettings settings = quill::CurrentWebSettings();
    settings.extraCertificateFile = cert;
    settings.extraCertificateAddress = app.addresses.host;
    quill::SetWebSettings(settings);
    app.json = std::make_unique<quill::JsonDocument>();
    return app;
}

int ClientSession(int argc, char** argv, int port, int settleMs, const char* cert) {
    const auto start = Clock::now();
    QApplication qt(argc, argv);
    quill::AppContext app = StartLikeTheProgram(port, cert);
    quill::MainWindow window;
    window.show();
    const quill::StartUpWarmth warmth(app);
    QCoreApplication::processEvents();
    std::printf("window=%f\n", Ms(Clock::now() - start));
    Settle(settleMs);

    BenchUi ui(window);
    auto timed = [](auto&& action) {
        const auto at = Clock::now();
        action();
        return Ms(Clock::now() - at);
    };
    using quill::SlotId;
    const double checkFirst =
        timed([&] { quill::SelectByDrop(app, ui, SlotId::Template, kTemplateFile); });
    quill::SelectByDrop(app, ui, SlotId::Target, kTargetFile);
    if (app.templateSlot.ready != 1 || app.targetSlot.ready != 1) {
        std::fprintf(stderr, "the face check refused a sample\n");
        return 1;
    }
    std::vector<double> merges;
    for (int i = 0; i < 6; ++i) {
        window.SetPicture(quill::PictureBox::Merged, {});
        merges.push_back(timed([&] { quill::MergeFaces(app, ui); }));
        if (!window.Picture(quill::PictureBox::Merged)->HasPicture()) {
            std::fprintf(stderr, "a merge showed no picture\n");
            return 1;
        }
    }
    std::vector<double> checks;
    for (int i = 0; i < 5; ++i) {
        checks.push_back(
            timed([&] { quill::SelectByDrop(app, ui, SlotId::Template, kTemplateFile); }));
    }
    if (ui.boxes != 0) {
        return 1;
    }
    std::printf("check_first=%f\ncheck_steady=%f\nmerge_first=%f\nmerge_steady=%f\n", checkFirst,
                Median(checks), merges[0], Median({merges.begin() + 1, merges.end()}));
    return 0;
}

// The window's parts, each timed at its first and second use.
int ClientParts(int argc, char** argv, int port, const char* cert) {
    QApplication qt(argc, argv);
    quill::AppContext app = StartLikeTheProgram(port, cert);
    quill::MainWindow window;
    window.show();
    QCoreApplication::processEvents();
    auto timed = [](const char* name, int use, auto&& action) {
        const auto at = Clock::now();
        action();
        std::printf("%s_%d=%f\n", name, use, Ms(Clock::now() - at));
    };
    // A connection: TLS library, trust and handshake (a sample photograph, read over HTTP/1.0).
    for (int use = 1; use <= 2; ++use) {
        timed("connection", use, [&] { (void)quill::HttpFileRead(app.addresses.templateSample); });
    }
    BenchUi ui(window);
    app.templateSlot = {1, quill::GbkTexts().kindLocal.bytes(), kTemplateFile};
    app.targetSlot = {1, quill::GbkTexts().kindLocal.bytes(), kTargetFile};
    const std::string body = quill::MergeRequestBody(app, ui);
    quill::GbkText reply;
    for (int use = 1; use <= 2; ++use) {
        timed("merge_request", use,
              [&] { reply = quill::Utf8ToLocal(quill::WebRequest(app.addresses.merge, 1, body)); });
    }
    quill::Bytes picture;
    for (int use = 1; use <= 2; ++use) {
        timed("json_engine", use, [&] {
            picture =
                quill::Base64Decode<quill::Bytes>(quill::MergeImageText(*app.json, reply.bytes()),
                                                  quill::Base64Tail::Lenient)
                    .value_or(quill::Bytes{});
        });
    }
    for (int use = 1; use <= 2; ++use) {
        timed("picture_decode", use,
              [&] { (void)window.SetPicture(quill::PictureBox::Merged, picture); });
    }
    return 0;
}

// The service's parts, in this process, each timed at its first and second use.
int ServiceParts() {
    using namespace quill::service;
    auto timed = [](const char* name, int use, auto&& action) {
        const auto at = Clock::now();
        action();
        std::printf("%s_%d=%f\n", name, use, Ms(Clock::now() - at));
    };
    std::optional<std::string> error;
    std::shared_ptr<const FaceModels> models;
    timed("model_load", 1,
          [&] { error = FaceModels::Load(ServiceConfig::Defaults().modelPath,
                             std::string(QUILL_SAMPLES_DIR) + "/../models/" + kDetectorModelFile, models); });
    if (error) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
    }
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const std::string templ = read(kTemplateFile);
    const std::string target = read(kTargetFile);
    const ServiceLimits limits;
    std::unique_ptr<FaceWorker> worker;
    timed("worker_create", 1, [&] { worker = std::make_unique<FaceWorker>(models, limits); });
    FaceCheckResult result;
    std::string jpeg;
    for (int use = 1; use <= 2; ++use) {
        timed("check", use, [&] { (void)worker->Check(templ, result); });
    }
    for (int use = 1; use <= 2; ++use) {
        timed("merge", use, [&] { (void)worker->Merge(templ, target, std::nullopt, jpeg); });
    }
    // A second worker on a thread of its own, as the service's second request meets it.
    timed("thread_start", 1, [] { std::thread([] {}).join(); });
    std::thread([&] {
        FaceWorker second(models, limits);
        for (int use = 1; use <= 2; ++use) {
            timed("other_thread_merge", use,
                  [&] { (void)second.Merge(templ, target, std::nullopt, jpeg); });
        }
    }).join();
    return 0;
}

void Report(benchmark::State& state, const std::map<std::string, double>& values) {
    for (const auto& [name, value] : values) {
        state.counters[name] = value;
    }
}

void BM_Session(benchmark::State& state) {
    const int settle = static_cast<int>(state.range(0));
    for (auto _ : state) {
        ServiceProcess service;
        const double answer = service.WaitForAnswer();
        if (answer < 0) {
            state.SkipWithError("the service did not answer");
            return;
        }
        double clientCpu = 0;
        auto values = RunChild({gSelf, "--client-session", std::to_string(service.port()),
                                std::to_string(settle), QUILL_TEST_SERVICE_CERT},
                               clientCpu);
        if (values.count("merge_first") == 0) {
            state.SkipWithError("the window's session failed");
            return;
        }
        values["service_answer"] = answer;
        values["client_cpu"] = clientCpu;
        values["service_cpu"] = CpuSeconds(service.pid());
        state.SetIterationTime(values["merge_first"] / 1000.0);
        Report(state, values);
    }
}
BENCHMARK(BM_Session)
    ->Arg(3000)
    ->Arg(0)
    ->ArgName("settle")
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ClientParts(benchmark::State& state) {
    for (auto _ : state) {
        ServiceProcess service;
        if (service.WaitForAnswer() < 0) {
            state.SkipWithError("the service did not answer");
            return;
        }
        // The service's own first merge is behind it before the window's parts are timed.
        double cpu = 0;
        (void)RunChild(
            {gSelf, "--client-parts", std::to_string(service.port()), QUILL_TEST_SERVICE_CERT},
            cpu);
        auto values = RunChild(
            {gSelf, "--client-parts", std::to_string(service.port()), QUILL_TEST_SERVICE_CERT},
            cpu);
        if (values.empty()) {
            state.SkipWithError("the window's parts failed");
            return;
        }
        Report(state, values);
    }
}
BENCHMARK(BM_ClientParts)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

void BM_ServiceParts(benchmark::State& state) {
    for (auto _ : state) {
        double cpu = 0;
        auto values = RunChild({gSelf, "--service-parts"}, cpu);
        if (values.empty()) {
            state.SkipWithError("the service's parts failed");
            return;
        }
        Report(state, values);
    }
}
BENCHMARK(BM_ServiceParts)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    gSelf = argv[0];
    if (argc >= 2 && std::strcmp(argv[1], "--service-parts") == 0) {
        return ServiceParts();
    }
    if (argc >= 2 && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    if (argc == 5 && std::strcmp(argv[1], "--client-session") == 0) {
        int one = 1;
        return ClientSession(one, argv, std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--client-parts") == 0) {
        int one = 1;
        return ClientParts(one, argv, std::atoi(argv[2]), argv[3]);
    }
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
