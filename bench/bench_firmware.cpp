// One cloud update of a simulated controller over a veth pair, side by side with the curl
// tool moving the same bytes, the firmware bundle reader against `unzip -p`, and the peak
// memory of a whole bundle install.
// Run inside a network namespace of its own (see README.md).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "common/digest.h"
#include "firmware/bundle.h"
#include "firmware/host_update.h"
#include "firmware/operations.h"
#include "sim/sim_process.h"
#include "testkit/devices.h"
#include "testkit/netns.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace halvo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFsBytes = 4 * 1024 * 1024;
constexpr int64_t kAppBytes = 2 * 1024 * 1024;
constexpr const char* kController = "10.78.0.11";
constexpr const char* kCloud = "http://10.78.0.2:8080";

std::map<std::string, double> gBest;  // seconds, by measure

void keepBest(const std::string& name, double seconds) {
  auto [it, fresh] = gBest.emplace(name, seconds);
  if (!fresh && seconds < it->second) it->second = seconds;
}

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

// Spawns a program with stdout to outPath (or a pipe when outPath is empty, returned in out);
// the wall time from spawn to exit, negative on failure.
double runTool(std::vector<std::string> args, const std::string& outPath, std::string* out) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outPath.empty()) {
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) ::close(fds[1]);
  if (fds[0] >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      if (out) out->append(buf, n);
    }
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return took;
}

// curl's own time_total of one transfer (process start-up left out), negative on failure.
double curlTransfer(std::vector<std::string> args) {
  std::vector<std::string> all = {"curl", "-s", "-S", "--fail", "-w", "%{time_total}"};
  all.insert(all.end(), args.begin(), args.end());
  std::string out;
  if (runTool(all, "", &out) < 0) return -1;
  return std::atof(out.c_str());
}

const Device kBenchDoor =
    test::makeDevice({.name = "Bench Door", .ip = kController, .chip = "B3NCH"});

// The simulator on the peer end of a veth pair: one controller that restarts without delay
// and a cloud side with a 4 MiB filesystem and a 2 MiB application image.
class UpdateRig {
 public:
  bool start(std::string& why) {
    if (!veth_.ok() || !veth_.addHostAddress("10.78.0.1/24") ||
        !veth_.addPeerAddress("10.78.0.2/24") || !veth_.addPeerAddress("10.78.0.11/24")) {
      why = "no veth pair: " + veth_.error();
      return false;
    }
    json release = {{"version", "2.1.0"},
                    {"channel", "stable-eth"},
                    {"default", true},
                    {"app_bytes", kAppBytes},
                    {"fs_bytes", kFsBytes}};
    json controller = {{"ip", kController},
                       {"name", "Bench Door"},
                       {"chip", "B3NCH"},
                       {"fw", "2.0.3"},
                       {"faults", json::array({{{"kind", "fast_reboot"}}})}};
    json fleet = {{"controllers", json::array({controller})},
                  {"cloud", {{"ip", "10.78.0.2"}, {"releases", json::array({release})}}},
                  {"udp", {{"enabled", false}}}};
    if (!sim_.start(fleet)) {
      why = "halvo-sim did not start: " + sim_.stderrText();
      return false;
    }
    return true;
  }
  std::string dir() const { return sim_.dir(); }

 private:
  test::VethPair veth_{"hvfw0", "hvfw1"};
  test::SimProcess sim_;
};

const DeviceClient& client() {
  static const DeviceClient c;
  return c;
}

std::string manifestURL() {
  return std::string(kCloud) + "/api/firmware/manifest";
}

void BM_CloudUpdate_Halvo(benchmark::State& state) {
  UpdateRig rig;
  std::string why;
  if (!rig.start(why)) return state.SkipWithError(why.c_str());
  const CloudContext cloud{client(), manifestURL()};
  const Device device = kBenchDoor;
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
    const long before = statusKiB("VmRSS:");
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto result = hostManagedCloudUpdate(cloud, "", "", "", {}, device);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result) return state.SkipWithError(result.error().c_str());
    state.PauseTiming();
    growth = std::max(growth, statusKiB("VmHWM:") - before);
    state.ResumeTiming();
    keepBest("cloud update halvo", took);
  }
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
  state.counters["peak_per_images"] =
      static_cast<double>(growth) * 1024 / static_cast<double>(kFsBytes + kAppBytes);
  state.SetBytesProcessed(state.iterations() * 2 * (kFsBytes + kAppBytes));
}
BENCHMARK(BM_CloudUpdate_Halvo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same six requests with the curl tool: manifest, snapshot, both images into files, and
// both uploads from those files with the same form fields.
void BM_CloudUpdate_CurlTool(benchmark::State& state) {
  UpdateRig rig;
  std::string why;
  if (!rig.start(why)) return state.SkipWithError(why.c_str());
  const std::string fsFile = rig.dir() + "/fs.bin", appFile = rig.dir() + "/app.bin";
  // The upload manifests as an update builds them, with the images' real checksums.
  auto shaOf = [](const std::string& path) {
    auto bytes = client().fetchRemoteBytes(std::string(kCloud) + path);
    return bytes ? sha256Hex(*bytes) : std::string();
  };
  const json auth = {{"require_commissioned", true}};
  const std::string fsManifest =
      buildUploadManifest(auth, "filesystem", shaOf("/firmware/stable-eth/2.1.0/fs.bin"), "2.1.0");
  const std::string appManifest =
      buildUploadManifest(auth, "app", shaOf("/firmware/stable-eth/2.1.0/app.bin"), "2.1.0");
  const std::string upload = std::string("http://") + kController + "/api/ota/upload";
  for (auto _ : state) {
    double total = 0;
    const std::vector<std::vector<std::string>> steps = {
        {"-o", "/dev/null", manifestURL() + "?board=halvo-main-eth&chip_id=B3NCH"},
        {"-o", "/dev/null", std::string("http://") + kController + "/api/config_snapshot"},
        {"-o", fsFile, std::string(kCloud) + "/firmware/stable-eth/2.1.0/fs.bin"},
        {"-o", appFile, std::string(kCloud) + "/firmware/stable-eth/2.1.0/app.bin"},
        {"-o", "/dev/null", "-H", "Expect:", "-F", "target=fs", "-F", "reboot=0", "--form-string",
         "manifest=" + fsManifest, "-F",
         "firmware=@" + fsFile + ";type=application/octet-stream;filename=fs.bin", upload},
        {"-o", "/dev/null", "-H", "Expect:", "-F", "target=app", "-F", "reboot=1", "--form-string",
         "manifest=" + appManifest, "-F",
         "firmware=@" + appFile + ";type=application/octet-stream;filename=app.bin", upload},
    };
    for (const auto& step : steps) {
      const double took = curlTransfer(step);
      if (took < 0) return state.SkipWithError("curl failed");
      total += took;
    }
    state.SetIterationTime(total);
    keepBest("cloud update curl", total);
  }
  state.SetBytesProcessed(state.iterations() * 2 * (kFsBytes + kAppBytes));
}
BENCHMARK(BM_CloudUpdate_CurlTool)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// Half the bytes from a pseudo-random stream, half runs of one byte.
std::string pseudoImage(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL;
  for (size_t i = 0; i < size; i += 2) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
    if (i + 1 < size) out[i + 1] = static_cast<char>((i >> 12) & 0xFF);
  }
  return out;
}

// A bundle of 16 MiB of images (10 MiB application, 6 MiB filesystem) with a manifest,
// deflated; the images compress to about half, as real ones do.
class BundleFile {
 public:
  BundleFile() {
    path_ = dir_ + "/bundle.zip";
    app_ = pseudoImage(10 * 1024 * 1024, 1);
    fs_ = pseudoImage(6 * 1024 * 1024, 2);
    const std::string manifest = json{
        {"version", "3.1.0"},
        {"app_file", "app.bin"},
        {"fs_file", "littlefs.bin"},
        {"app_sha256", sha256Hex(app_)},
        {"fs_sha256",
         sha256Hex(fs_)}}.dump();
    int error = 0;
    zip_t* archive = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ok_ = archive != nullptr;
    const std::pair<const char*, const std::string*> entries[] = {
        {"manifest.json", &manifest}, {"app.bin", &app_}, {"littlefs.bin", &fs_}};
    for (const auto& [name, bytes] : entries) {
      zip_source_t* src = zip_source_buffer(archive, bytes->data(), bytes->size(), 0);
      ok_ = ok_ && zip_file_add(archive, name, src, 0) >= 0;
    }
    ok_ = ok_ && zip_close(archive) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  test::TempDir temp_{"halvo-bench-bundle"};
  std::string dir_ = temp_.path();
  std::string path_, app_, fs_;
  bool ok_ = false;
};

void BM_Bundle16MiB_Halvo(benchmark::State& state) {
  BundleFile bundle;
  if (!bundle.ok()) return state.SkipWithError("cannot write the bundle");
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto read = loadFirmwareBundleZip(bundle.path());
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!read) return state.SkipWithError(read.error().c_str());
    benchmark::DoNotOptimize(read->app.data());
    keepBest("bundle halvo", took);
  }
  state.SetBytesProcessed(state.iterations() * 16 * 1024 * 1024);
}
BENCHMARK(BM_Bundle16MiB_Halvo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// unzip -p of the same three entries to /dev/null, wall time from spawn to exit.
void BM_Bundle16MiB_UnzipTool(benchmark::State& state) {
  BundleFile bundle;
  if (!bundle.ok()) return state.SkipWithError("cannot write the bundle");
  for (auto _ : state) {
    const double took =
        runTool({"unzip", "-p", bundle.path(), "manifest.json", "app.bin", "littlefs.bin"},
                "/dev/null", nullptr);
    if (took < 0) return state.SkipWithError("unzip failed");
    state.SetIterationTime(took);
    keepBest("bundle unzip", took);
  }
  state.SetBytesProcessed(state.iterations() * 16 * 1024 * 1024);
}
BENCHMARK(BM_Bundle16MiB_UnzipTool)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2);

// --- Peak memory of a whole bundle install ---

constexpr size_t kInstallApp = 10u << 20, kInstallFs = 6u << 20;

// The bundles measured: 0 a plain one (manifest, application, filesystem); 1 the same inside
// what an operator's folder also holds (a PlatformIO build's other files, a Mac's metadata, and
// 64 MiB of highly compressible logs); 2 the plain images beside a manifest of 79 MiB of "[".
bool writeInstallBundle(const std::string& path, int kind) {
  const std::string app = pseudoImage(kInstallApp, 1), fs = pseudoImage(kInstallFs, 2);
  const std::string manifest = kind == 2 ? std::string(79u << 20, '[')
                                         : json{{"version", "3.1.0"},
                                                {"app_file", "firmware.bin"},
                                                {"fs_file", "littlefs.bin"},
                                                {"app_sha256", sha256Hex(app)},
                                                {"fs_sha256", sha256Hex(fs)}}
                                               .dump();
  std::vector<std::pair<std::string, std::string>> entries = {
      {"manifest.json", manifest}, {"firmware.bin", app}, {"littlefs.bin", fs}};
  if (kind == 1) {
    std::string appleDouble("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24);
    appleDouble.resize(4096, '\0');
    entries.insert(entries.begin(), {{"bootloader.bin", pseudoImage(20'000, 3)},
                                     {"partitions.bin", pseudoImage(3'000, 4)},
                                     {"firmware.elf", pseudoImage(4u << 20, 5)},
                                     {"logs/build.log", std::string(64u << 20, ' ')},
                                     {"__MACOSX/._firmware.bin", appleDouble},
                                     {"._littlefs.bin", appleDouble}});
  }
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  bool ok = archive != nullptr;
  for (const auto& [name, bytes] : entries) {
    zip_source_t* src = ok ? zip_source_buffer(archive, bytes.data(), bytes.size(), 0) : nullptr;
    ok = ok && zip_file_add(archive, name.c_str(), src, 0) >= 0;
  }
  return ok && zip_close(archive) == 0;
}

struct InstallPeak {
  long growthKiB = -1;
  double readMs = 0;
  bool installed = false;
  char error[200] = {};
};

std::string gSelf;  // this program, started again for each measured install

// The bundle read and installed (backup and both uploads, no reboot wait) by this program
// started afresh, so that no heap of the benchmark's is reused: the resident high-water mark
// less the resident size just before the read. Written to stdout.
int installChildMain(const std::string& path, const std::string& backups) {
  initHttpGlobals();
  InstallPeak out;
  {
    Agent agent;
    const UpdateContext context{agent, manifestURL(), BackupContext{agent, backups}};
    UpdateObserver quiet;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS:");
    const auto t0 = Clock::now();
    auto firmware = readFirmwareFiles({path});
    out.readMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::string error;
    if (firmware) {
      const auto result = installFirmware(context, "", kBenchDoor, *firmware, false, quiet);
      out.installed = result.outcome == Outcome::Started;
      if (!out.installed) error = result.reason;
    } else {
      error = firmware.error();
    }
    out.growthKiB = statusKiB("VmHWM:") - before;
    std::snprintf(out.error, sizeof out.error, "%s", error.c_str());
  }
  return ::write(STDOUT_FILENO, &out, sizeof out) == sizeof out ? 0 : 1;
}

InstallPeak installInChild(const std::string& path, const std::string& backups) {
  InstallPeak peak;
  std::string out;
  if (runTool({gSelf, "--install-child", path, backups}, "", &out) < 0 || out.size() != sizeof peak)
    return peak;
  std::memcpy(&peak, out.data(), sizeof peak);
  return peak;
}

void BM_BundleInstallPeakMemory(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  UpdateRig rig;
  std::string why;
  if (!rig.start(why)) return state.SkipWithError(why.c_str());
  const std::string path = rig.dir() + "/bundle" + std::to_string(kind) + ".zip";
  if (!writeInstallBundle(path, kind)) return state.SkipWithError("cannot write the bundle");
  long growth = 0;
  double readMs = 0;
  for (auto _ : state) {
    const auto peak = installInChild(path, rig.dir() + "/backups");
    if (peak.growthKiB < 0) return state.SkipWithError("the child did not report");
    if (peak.installed != (kind != 2)) {
      const std::string what = std::string("unexpected outcome: ") + peak.error;
      return state.SkipWithError(what.c_str());
    }
    if (kind == 2) state.SetLabel(peak.error);
    growth = std::max(growth, peak.growthKiB);
    readMs = std::max(readMs, peak.readMs);
  }
  state.counters["bundle_KiB"] = static_cast<double>(fs::file_size(path) / 1024);
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
  state.counters["peak_per_images"] =
      static_cast<double>(growth) * 1024 / static_cast<double>(kInstallApp + kInstallFs);
  state.counters["read_ms"] = readMs;
}
BENCHMARK(BM_BundleInstallPeakMemory)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace halvo

int main(int argc, char** argv) {
  // Started again by BM_BundleInstallPeakMemory, already inside the namespace.
  if (argc == 4 && std::string(argv[1]) == "--install-child")
    return halvo::installChildMain(argv[2], argv[3]);
  halvo::gSelf = std::filesystem::canonical("/proc/self/exe").string();
  if (!halvo::test::enterPrivateNetwork()) {
    std::fprintf(stderr, "needs root: it runs in a private network namespace\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  halvo::initHttpGlobals();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nbest runs:\n");
  for (const auto& [name, seconds] : halvo::gBest) {
    std::printf("  %-22s %8.2f ms\n", name.c_str(), seconds * 1e3);
  }
  auto ratio = [](const char* a, const char* b) {
    auto x = halvo::gBest.find(a), y = halvo::gBest.find(b);
    if (x != halvo::gBest.end() && y != halvo::gBest.end() && y->second > 0) {
      std::printf("  %s / %s = %.2f\n", a, b, x->second / y->second);
    }
  };
  ratio("cloud update halvo", "cloud update curl");
  ratio("bundle halvo", "bundle unzip");
  return 0;
}
