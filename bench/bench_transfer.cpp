// HTTP transfers of firmware-sized images against a loopback server of our own, side by
// side with the curl command-line tool, plus the SHA-256 check of a downloaded image.
// Run inside a network namespace of its own (see README.md).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <httplib.h>

#include "client/device_client.h"
#include "client/http_client.h"
#include "testkit/netns.h"

extern char** environ;

namespace {

constexpr size_t kDownloadSize = 64 * 1024 * 1024;
constexpr size_t kUploadSize = 32 * 1024 * 1024;

pid_t gServer = -1;
int gPort = 0;
std::string gUploadFile;
// Seconds per transfer, by benchmark, over every run.
struct Times {
  double best = 0, sum = 0;
  int runs = 0;
  double mean() const { return runs > 0 ? sum / runs : 0; }
};
std::map<std::string, Times> gTimes;
// Client CPU seconds per upload, by side: ours in this process, curl's in its child.
std::map<std::string, Times> gCpu;
double gPeakTimesImage = -1;

std::string image(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 24);
  return out;
}

std::string url(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(gPort) + path;
}

// The server runs in a child process, so neither its memory nor its threads count here.
void startServer() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  gServer = ::fork();
  if (gServer == 0) {
    ::close(fds[0]);
    static const std::string body = image(kDownloadSize);
    httplib::Server server;
    server.Get("/image.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset,
                                                   std::min<size_t>(length, 1 << 20));
                               });
    });
    server.Post("/api/ota/upload", [](const httplib::Request&, httplib::Response& res,
                                      const httplib::ContentReader& read) {
      size_t got = 0;
      read([](const httplib::MultipartFormData&) { return true; },
           [&](const char*, size_t n) {
             got += n;
             return true;
           });
      res.set_content("{\"ok\":true,\"bytes\":" + std::to_string(got) + "}", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
    ::close(fds[1]);
    server.listen_after_bind();
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &gPort, sizeof gPort) != sizeof gPort) std::abort();
  ::close(fds[0]);
}

void stopServer() {
  if (gServer > 0) {
    ::kill(gServer, SIGTERM);
    ::waitpid(gServer, nullptr, 0);
  }
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
}

// Runs the curl tool and returns its own transfer time in seconds (start-up excluded), or
// a negative number when it failed. cpu gets the CPU time of the whole curl process.
double runCurl(const std::vector<std::string>& args, double* cpu = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> all = {"curl", "-s", "-S", "--fail", "-w", "%{time_total}"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (cpu) *cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::atof(out.c_str());
}

void keep(std::map<std::string, Times>& into, const std::string& name, double seconds) {
  auto& t = into[name];
  if (t.runs == 0 || seconds < t.best) t.best = seconds;
  t.sum += seconds;
  ++t.runs;
}
void keepTime(const std::string& name, double seconds) {
  keep(gTimes, name, seconds);
}

double cpuNow() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

const halvo::DeviceClient& client() {
  static const halvo::DeviceClient a;
  return a;
}

void BM_Download64MiB_Halvo(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = client().fetchRemoteBytes(url("/image.bin"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!bytes.ok() || bytes->size() != kDownloadSize) {
      state.SkipWithError(bytes.ok() ? "short download" : bytes.error().c_str());
      return;
    }
    keepTime("download halvo", took.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_Download64MiB_Halvo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Download64MiB_CurlTool(benchmark::State& state) {
  for (auto _ : state) {
    const double took = runCurl({"-o", "/dev/null", url("/image.bin")});
    if (took <= 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(took);
    keepTime("download curl", took);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_Download64MiB_CurlTool)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// One upload of ours with a progress callback; seconds, or negative when it failed.
double uploadHalvo(const std::string& img, std::atomic<int64_t>& reports, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  auto status = client().uploadFirmwareTargetProgress("127.0.0.1:" + std::to_string(gPort), "4711",
                                                      "app.bin", "", img, "app", true,
                                                      [&](int64_t, int64_t) { ++reports; });
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!status.ok()) error = status.error();
  return status.ok() ? took.count() : -1;
}

// The same form sent by the curl tool from the image file.
double uploadCurl(double* cpu) {
  return runCurl({"-o", "/dev/null", "-H", "Expect:", "-H", "X-Admin-Token: 4711", "-F",
                  "target=app", "-F", "reboot=1", "-F",
                  "firmware=@" + gUploadFile + ";type=application/octet-stream;filename=app.bin",
                  url("/api/ota/upload")},
                 cpu);
}

void BM_Upload32MiB_Halvo(benchmark::State& state) {
  const auto img = image(kUploadSize);
  std::atomic<int64_t> reports{0};
  std::string error;
  for (auto _ : state) {
    const double cpuStart = cpuNow();
    const double took = uploadHalvo(img, reports, error);
    if (took < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    keep(gCpu, "halvo", cpuNow() - cpuStart);
  }
  state.counters["reports"] =
      benchmark::Counter(static_cast<double>(reports), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}
BENCHMARK(BM_Upload32MiB_Halvo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Upload32MiB_CurlTool(benchmark::State& state) {
  for (auto _ : state) {
    double cpu = 0;
    const double took = uploadCurl(&cpu);
    if (took <= 0) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(took);
    keep(gCpu, "curl", cpu);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUploadSize));
}
BENCHMARK(BM_Upload32MiB_CurlTool)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// Ours and curl's in turn, the order swapped every time, so both meet the same load of the
// shared machine; the summary's upload ratios come from these pairs. The iteration time is
// the pair's.
std::vector<double> gPairRatios;
void BM_Upload32MiB_Alternating(benchmark::State& state) {
  const auto img = image(kUploadSize);
  std::atomic<int64_t> reports{0};
  std::string error;
  bool curlFirst = false;
  for (auto _ : state) {
    double ours = 0, theirs = 0;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == curlFirst) {
        theirs = uploadCurl(nullptr);
      } else {
        ours = uploadHalvo(img, reports, error);
      }
    }
    curlFirst = !curlFirst;
    if (ours < 0 || theirs <= 0) {
      state.SkipWithError(ours < 0 ? error.c_str() : "curl failed");
      return;
    }
    state.SetIterationTime(ours + theirs);
    keepTime("upload halvo", ours);
    keepTime("upload curl", theirs);
    gPairRatios.push_back(ours / theirs);
  }
}
BENCHMARK(BM_Upload32MiB_Alternating)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(6);

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Peak resident memory of one upload (image loaded, body built, sent) above what the
// process held before the image was read.
void BM_Upload32MiB_PeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
    const long baseline = statusKiB("VmRSS:");
    auto status = [] {
      const auto img = image(kUploadSize);
      return client().uploadFirmwareTargetProgress("127.0.0.1:" + std::to_string(gPort), "",
                                                   "app.bin", "", img, "app", true,
                                                   [](int64_t, int64_t) {});
    }();
    const long peak = statusKiB("VmHWM:");
    if (!status.ok()) {
      state.SkipWithError(status.error().c_str());
      return;
    }
    const double above = static_cast<double>(peak - baseline) * 1024.0;
    state.counters["above_baseline_MiB"] = above / (1 << 20);
    state.counters["x_image"] = above / kUploadSize;
    gPeakTimesImage = above / kUploadSize;
  }
}
BENCHMARK(BM_Upload32MiB_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Sha256_64MiB(benchmark::State& state) {
  const auto data = image(kDownloadSize);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_Sha256_64MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

void printSummary() {
  auto at = [](const char* k) { return gTimes.count(k) ? gTimes[k] : Times{}; };
  const double mib = 1024.0 * 1024.0;
  std::printf("\nSummary:\n");
  const auto dh = at("download halvo"), dc = at("download curl");
  if (dh.runs > 0 && dc.runs > 0) {
    std::printf(
        "  download 64 MiB, best run: halvo %.1f MiB/s, curl %.1f MiB/s, ratio %.2f (goal "
        ">= 0.9)\n",
        kDownloadSize / mib / dh.best, kDownloadSize / mib / dc.best, dc.best / dh.best);
  }
  const auto uh = at("upload halvo"), uc = at("upload curl");
  if (uh.runs > 0 && uc.runs > 0) {
    auto ratios = gPairRatios;
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "  upload 32 MiB, %d pairs run in turn, mean: halvo %.1f ms, curl -F %.1f ms, "
        "time ratio %.2f (goal <= 1.05)\n",
        uh.runs, uh.mean() * 1e3, uc.mean() * 1e3, uh.mean() / uc.mean());
    std::printf("  upload 32 MiB, best run: halvo %.1f ms, curl -F %.1f ms, time ratio %.2f\n",
                uh.best * 1e3, uc.best * 1e3, uh.best / uc.best);
    std::printf("  upload 32 MiB, median of the pairs' time ratios: %.2f\n",
                ratios[ratios.size() / 2]);
  }
  if (gCpu.count("halvo") && gCpu.count("curl")) {
    const auto ch = gCpu["halvo"], cc = gCpu["curl"];
    std::printf("  upload client CPU, mean: halvo %.1f ms, curl -F %.1f ms (whole process)\n",
                ch.mean() * 1e3, cc.mean() * 1e3);
  }
  if (gPeakTimesImage >= 0) {
    std::printf("  upload peak memory above baseline: %.2f x image (goal <= 1.1)\n",
                gPeakTimesImage);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!halvo::test::enterPrivateNetwork() && !halvo::test::networkIsIsolated()) {
    std::fprintf(stderr, "bench_transfer: run it as root or inside unshare --net\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  startServer();  // before any thread starts
  halvo::initHttpGlobals();
  char path[] = "/tmp/halvo-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  gUploadFile = path;
  {
    const auto img = image(kUploadSize);
    if (fd < 0 || ::write(fd, img.data(), img.size()) != static_cast<ssize_t>(img.size())) return 1;
    ::close(fd);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  ::unlink(gUploadFile.c_str());
  stopServer();
  return 0;
}
