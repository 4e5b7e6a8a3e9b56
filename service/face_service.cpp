#include "service/face_service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>

#include "service/byte_budget.h"
#include "service/face_models.h"
#include "service/face_worker.h"
#include "service/https_server.h"
#include "service/image_fetch.h"
#include "service/replies.h"
#include "service/request_parsing.h"

namespace quill::service {

ServiceConfig ServiceConfig::Defaults() {
    ServiceConfig config;
    config.port = QUILL_SERVICE_PORT;
    config.modelPath = QUILL_LANDMARK_MODEL;
    const unsigned cores = std::thread::hardware_concurrency();
    config.workers = static_cast<int>(std::clamp(cores, 1u, 4u));
    return config;
}

std::string DetectorModelPath(const ServiceConfig& config) {
    if (!config.detectorModelPath.empty()) {
        return config.detectorModelPath;
    }
    return config.assetsDir + "/../models/" + kDetectorModelFile;
}

namespace {

using Clock = std::chrono::steady_clock;

bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}

// One face check or merge on its way: parsed by a worker, its addresses fetched by a fetcher,
// then detected and merged by a worker. Held by pointer so that the body, which the parsed
// request views, never moves.
struct Job {
    HttpRequest request;
    Responder responder;
    bool merge = false;
    std::size_t imageCount = 0;
    std::array<ImageSource, 2> sources;
    std::array<std::string_view, 2> images;  // the file bytes, inside the body or `fetched`
    std::array<std::string, 2> fetched;
    std::size_t nextImage = 0;  // images before this one are loaded
    bool parsed = false;
    std::optional<double> mergeDegree;  // merges only
    std::vector<ByteBudget::Ticket> fetchBytes;
    Clock::time_point queuedAt;

    Job(HttpRequest r, Responder p) : request(std::move(r)), responder(std::move(p)) {}
};

// Jobs waiting for a thread. A job that is dropped, at shutdown or when it has waited too long,
// answers busy through its responder.
class JobQueue {
  public:
    void Push(std::unique_ptr<Job> job) {
        job->queuedAt = Clock::now();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (closed_) {
                return;
            }
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

    // Null once the queue is closed.
    std::unique_ptr<Job> Pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (closed_) {
            return nullptr;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    std::vector<std::unique_ptr<Job>> TakeQueuedBefore(Clock::time_point time) {
        std::vector<std::unique_ptr<Job>> expired;
        const std::lock_guard<std::mutex> lock(mutex_);
        // Jobs are queued in time order.
        while (!jobs_.empty() && jobs_.front()->queuedAt < time) {
            expired.push_back(std::move(jobs_.front()));
            jobs_.pop_front();
        }
        return expired;
    }

    void Close() {
        std::deque<std::unique_ptr<Job>> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            dropped.swap(jobs_);
        }
        ready_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Job>> jobs_;
    bool closed_ = false;
};

HttpReply JsonReply(std::string body) {
    return {200, "application/json; charset=utf-8", std::move(body)};
}

}  // namespace

struct FaceService::Impl : RequestHandler {
    ServiceConfig config;
    std::unique_ptr<ImageFetcher> fetcher;
    std::map<std::string, std::string, std::less<>> samples;  // path to PNG file
    std::shared_ptr<ByteBudget> budget;
    std::unique_ptr<HttpsServer> server;
    JobQueue workQueue;
    JobQueue fetchQueue;

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    bool stopRequested = false;
    // Set by the loader, under stateMutex.
    bool modelsLoaded = false;
    std::shared_ptr<const FaceModels> models;
    std::thread loader;

    void LoadModels() {
        // Background work: the window that starts beside the service goes first on a busy
        // machine. Linux gives each thread a nice value of its own.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
        if (config.beforeModelLoad) {
            config.beforeModelLoad();
        }
        std::shared_ptr<const FaceModels> loaded;
        if (auto error = FaceModels::Load(config.modelPath, DetectorModelPath(config), loaded)) {
            std::fprintf(stderr, "quillmere-service: %s\n", error->c_str());
            loaded = nullptr;
        }
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            models = std::move(loaded);
            modelsLoaded = true;
        }
        stateChanged.notify_all();
    }

    // The models once loaded; null when they could not be, or the service stops first.
    std::shared_ptr<const FaceModels> WaitForModels() {
        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [&] { return modelsLoaded || stopRequested; });
        return models;
    }

    // A merge and a face check of the two samples, so that the first use of the models,
    // OpenCV and the codecs on this thread is behind it before a user's request comes.
    void WarmUp(FaceWorker& worker) {
        const std::string& templ = samples.at(std::string(kTemplateSamplePath));
        const std::string& target = samples.at(std::string(kTargetSamplePath));
        try {
            std::string jpeg;
            (void)worker.Merge(templ, target, std::nullopt, jpeg);
            FaceCheckResult result;
            (void)worker.Check(target, result);
        } catch (...) {
            // A real request meets the same fault and is answered for it.
        }
    }

    explicit Impl(ServiceConfig c) : config(std::move(c)) {}

    std::optional<Failure> CheckHead(std::string_view method, std::string_view path) override {
        if (method == "GET" || method == "HEAD") {
            return samples.count(path) ? std::nullopt : std::optional(Failure::NotFound);
        }
        if (method == "POST" && path == "/aidemo") {
            return std::nullopt;
        }
        return Failure::NotFound;
    }

    void Handle(HttpRequest request, Responder responder) override {
        if (request.method != "POST") {
            const auto found = samples.find(request.path);
            if (found == samples.end()) {
                return responder.Reply(HttpReply::Error(Failure::NotFound));
            }
            return responder.Reply({200, "image/png", found->second});
        }
        auto job = std::make_unique<Job>(std::move(request), std::move(responder));
        workQueue.Push(std::move(job));
    }

    static void Answer(Job& job, Failure failure) {
        job.responder.Reply(HttpReply::Error(failure));
    }

    std::optional<Failure> Parse(Job& job) {
        std::string& body = job.request.body;
        job.merge = QueryValue(job.request.query, "type") == "merge";
        if (job.merge) {
            MergeRequest request;
            if (auto failure = ParseMerge(body, request)) {
                return failure;
            }
            job.sources = {request.templateImage, request.targetImage};
            job.mergeDegree = request.mergeDegree;
            job.imageCount = 2;
        } else {
            FaceCheckRequest request;
            if (auto failure = ParseFaceCheck(body, request)) {
                return failure;
            }
            job.sources[0] = request.image;
            job.imageCount = 1;
        }
        return std::nullopt;
    }

    // Loads the images in order from `nextImage` on; stops early at an address unless
    // `mayFetch`, leaving `nextImage` there.
    std::optional<Failure> LoadImages(Job& job, bool mayFetch) {
        for (; job.nextImage < job.imageCount; ++job.nextImage) {
            const std::size_t i = job.nextImage;
            const ImageSource& source = job.sources[i];
            if (source.kind == ImageSource::Kind::Url) {
                if (source.text.size() > config.limits.maxAddressBytes) {
                    return Failure::DownloadFailed;
                }
                if (!mayFetch) {
                    return std::nullopt;
                }
                auto bytes = ByteBudget::Take(budget, config.limits.maxImageBytes);
                if (!bytes) {
                    return Failure::Busy;
                }
                job.fetchBytes.push_back(std::move(*bytes));
                if (auto failure = fetcher->Fetch(std::string(source.text), job.fetched[i])) {
                    return failure;
                }
                job.images[i] = job.fetched[i];
                continue;
            }
            if (source.text.empty()) {
                return Failure::ImageEmpty;
            }
            if (Base64DecodedSizeBound(source.text) > config.limits.maxImageBytes + 3) {
                return Failure::ImageTooLarge;
            }
            std::string& body = job.request.body;
            char* text = body.data() + (source.text.data() - body.data());
            // Canonical Base64 only: a sender that set the left-over bits made some other mistake.
            const auto size = Base64DecodeInPlace(text, source.text.size(), Base64Tail::Strict);
            if (!size) {
                return Failure::ImageNotBase64;
            }
            job.images[i] = std::string_view(text, *size);
        }
        return std::nullopt;
    }

    void Work(std::unique_ptr<Job> job, FaceWorker& worker) {
        if (!job->parsed) {
            job->parsed = true;
            if (auto failure = Parse(*job)) {
                return Answer(*job, *failure);
            }
            if (auto failure = LoadImages(*job, false)) {
                return Answer(*job, *failure);
            }
            if (job->nextImage < job->imageCount) {
                return fetchQueue.Push(std::move(job));
            }
        }
        if (job->merge) {
            std::string jpeg;
            if (auto failure =
                    worker.Merge(job->images[0], job->images[1], job->mergeDegree, jpeg)) {
                return Answer(*job, *failure);
            }
            // The body and the fetched files are no longer needed beside the reply.
            job->images = {};
            std::string().swap(job->request.body);
            job->fetched = {};
            return job->responder.Reply(JsonReply(MergeReply(Base64Encode(jpeg))));
        }
        FaceCheckResult result;
        if (auto failure = worker.Check(job->images[0], result)) {
            return Answer(*job, *failure);
        }
        if (result.faces.empty()) {
            return Answer(*job, Failure::NoFace);
        }
        job->responder.Reply(JsonReply(FaceCheckReply(result.width, result.height, result.faces)));
    }

    void Fetch(std::unique_ptr<Job> job) {
        if (auto failure = LoadImages(*job, true)) {
            return Answer(*job, *failure);
        }
        workQueue.Push(std::move(job));
    }

    // Every job ends here: no failure of one request may reach the threads.
    template <typename Step>
    static void Guard(Step&& step) {
        try {
            step();
        } catch (...) {
            // The job's responder has answered busy on its way out.
        }
    }

    // Answers busy the jobs that have waited too long for a thread.
    void ExpireWaitingJobs() {
        std::unique_lock<std::mutex> lock(stateMutex);
        while (!stopRequested) {
            stateChanged.wait_for(lock, std::chrono::milliseconds(200));
            const auto limit = Clock::now() - config.limits.workerWait;
            for (JobQueue* queue : {&workQueue, &fetchQueue}) {
                for (auto& job : queue->TakeQueuedBefore(limit)) {
                    Answer(*job, Failure::Busy);
                }
            }
        }
    }

    static std::string QueryValue(std::string_view query, std::string_view name) {
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view field = query.substr(0, amp);
            const std::size_t equals = field.find('=');
            if (PercentDecode(field.substr(0, equals), PercentPlus::Space) == name) {
                if (equals == std::string_view::npos) {
                    return {};
                }
                return PercentDecode(field.substr(equals + 1), PercentPlus::Space).value_or("");
            }
            if (amp == std::string_view::npos) {
                break;
            }
            query.remove_prefix(amp + 1);
        }
        return {};
    }
};

FaceService::FaceService(ServiceConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

FaceService::~FaceService() {
    Stop();
    if (impl_->loader.joinable()) {
        impl_->loader.join();
    }
}

std::optional<std::string> FaceService::Start() {
    Impl& s = *impl_;
    const ServiceConfig& config = s.config;
    if (config.workers < 1 || config.workers > 64) {
        return "workers must be between 1 and 64";
    }
    // A missing model is told at once; only reading it is left to the background.
    if (std::ifstream model(config.modelPath, std::ios::binary); !model || model.peek() == EOF) {
        return "cannot read the landmark model " + config.modelPath;
    }
    if (std::ifstream model(DetectorModelPath(config), std::ios::binary);
        !model || model.peek() == EOF) {
        return "cannot read the face detector model " + DetectorModelPath(config);
    }
    const std::pair<std::string_view, const char*> sampleFiles[] = {
        {kTemplateSamplePath, "astronaut.png"}, {kTargetSamplePath, "grace_hopper.png"}};
    for (const auto& [path, file] : sampleFiles) {
        std::string bytes;
        const std::string filePath = config.assetsDir + "/" + file;
        if (!ReadFile(filePath, bytes) || bytes.empty()) {
            return "cannot read the sample photograph " + filePath;
        }
        s.samples.emplace(std::string(path), std::move(bytes));
    }
    if (auto error = ImageFetcher::Create(config.certPath, config.limits, s.fetcher)) {
        return error;
    }
    // Requests run side by side on the workers; OpenCV's own threads would only compete.
    cv::setNumThreads(0);

    s.budget = ByteBudget::Create(config.limits.maxBufferedBytes);
    HttpsServerSettings settings;
    settings.port = config.port;
    settings.certPath = config.certPath;
    settings.keyPath = config.keyPath;
    settings.limits = config.limits;
    settings.budget = s.budget;
    if (config.requestLog) {
        settings.log = config.requestLog;
    } else if (config.logRequests) {
        settings.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }
    if (auto error = HttpsServer::Create(std::move(settings), s, s.server)) {
        return error;
    }
    s.loader = std::thread([&s] { s.LoadModels(); });
    return std::nullopt;
}

int FaceService::Port() const {
    return impl_->server ? impl_->server->Port() : 0;
}

void FaceService::Serve() {
    Impl& s = *impl_;
    {
        const std::lock_guard<std::mutex> lock(s.stateMutex);
        if (s.stopRequested || !s.server) {
            return;
        }
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < s.config.workers; ++i) {
        // Requests queue while the models load; each worker takes them once it is ready.
        threads.emplace_back([&s] {
            std::unique_ptr<FaceWorker> worker;
            if (auto models = s.WaitForModels()) {
                worker = std::make_unique<FaceWorker>(std::move(models), s.config.limits);
                s.WarmUp(*worker);
            }
            while (auto job = s.workQueue.Pop()) {
                Impl::Guard([&] {
                    if (!worker) {
                        return Impl::Answer(*job, Failure::Internal);
                    }
                    s.Work(std::move(job), *worker);
                });
            }
        });
    }
    const int fetchers =
        s.config.fetchers > 0 ? s.config.fetchers : std::max(8, 4 * s.config.workers);
    for (int i = 0; i < fetchers; ++i) {
        threads.emplace_back([&s] {
            while (auto job = s.fetchQueue.Pop()) {
                Impl::Guard([&] { s.Fetch(std::move(job)); });
            }
        });
    }
    threads.emplace_back([&s] { s.ExpireWaitingJobs(); });
    // Returns once Stop() has closed the queues and every reply under way has gone out.
    s.server->Run();
    for (auto& thread : threads) {
        thread.join();
    }
}

void FaceService::Stop() {
    Impl& s = *impl_;
    {
        const std::lock_guard<std::mutex> lock(s.stateMutex);
        s.stopRequested = true;
    }
    s.stateChanged.notify_all();
    if (s.server) {
        s.server->Stop();
    }
    s.workQueue.Close();
    s.fetchQueue.Close();
}

ServiceThread::ServiceThread(ServiceConfig config) : service_(std::move(config)) {
    if (auto error = service_.Start()) {
        error_ = error->empty() ? "the service did not start" : *error;
        return;
    }
    thread_ = std::thread([this] { service_.Serve(); });
}

ServiceThread::~ServiceThread() {
    service_.Stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace quill::service
