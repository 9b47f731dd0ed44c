#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "common/files.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.empty()); }

  std::string path(const std::string& name) const { return (dir / name).string(); }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  static std::string contents(const std::string& p) { return readFile(p).value(); }
  static void put(const std::string& p, const std::string& bytes, mode_t m) {
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, static_cast<fs::perms>(m));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir temp{"halvo-files"};
  fs::path dir = temp.path();
};

// Files larger than the limit fail to write, for root too; SIGXFSZ would end the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(Files, AtomicWriteGivesNewAndExistingFilesExactlyTheMode) {
  const mode_t oldMask = ::umask(077);
  EXPECT_TRUE(writeFileAtomic(path("new.json"), "{}", 0644));
  ::umask(oldMask);
  EXPECT_EQ(contents(path("new.json")), "{}");
  EXPECT_EQ(mode(path("new.json")), 0644u);

  put(path("old.json"), "an older and longer text", 0666);
  EXPECT_TRUE(writeFileAtomic(path("old.json"), std::string("a\0b", 3), 0600));
  EXPECT_EQ(contents(path("old.json")), std::string("a\0b", 3));
  EXPECT_EQ(mode(path("old.json")), 0600u);

  EXPECT_TRUE(writeFileAtomic(path("empty"), "", 0600));
  EXPECT_EQ(contents(path("empty")), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"empty", "new.json", "old.json"}));
}

TEST_F(Files, FailedAtomicWriteLeavesTheTargetAndNoTemporaryFile) {
  put(path("settings.json"), "kept", 0600);
  {
    FileSizeLimit limit(8);
    EXPECT_EQ(writeFileAtomic(path("settings.json"), "far more than eight bytes", 0600).error(),
              "write " + path("settings.json") + ": file too large");
  }
  EXPECT_EQ(contents(path("settings.json")), "kept");

  fs::create_directory(path("folder"));
  put(path("folder/inside"), "x", 0600);
  EXPECT_EQ(writeFileAtomic(path("folder"), "y", 0600).error(),
            "write " + path("folder") + ": is a directory");
  EXPECT_EQ(contents(path("folder/inside")), "x");

  EXPECT_EQ(writeFileAtomic(path("missing/f"), "y", 0600).error(),
            "write " + path("missing/f") + ": no such file or directory");
  EXPECT_EQ(names(), (std::vector<std::string>{"folder", "settings.json"}));
}

// A deferred write skips only the waits for the disk: the same file, mode and failure rules.
TEST_F(Files, DeferredAtomicWriteKeepsTheRulesAndSyncNamesAMissingPath) {
  put(path("old.json"), "an older and longer text", 0666);
  EXPECT_TRUE(writeFileAtomic(path("old.json"), "{}", 0600, Durability::deferred));
  EXPECT_EQ(contents(path("old.json")), "{}");
  EXPECT_EQ(mode(path("old.json")), 0600u);
  {
    FileSizeLimit limit(8);
    EXPECT_FALSE(
        writeFileAtomic(path("old.json"), "far more than eight", 0600, Durability::deferred));
  }
  EXPECT_EQ(contents(path("old.json")), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{"old.json"}));

  EXPECT_TRUE(syncFileSystem(path("old.json")));
  EXPECT_TRUE(syncFileSystem(path("")));
  EXPECT_EQ(syncFileSystem(path("gone")).error(),
            "sync " + path("gone") + ": no such file or directory");
}

// A writer killed inside an atomic write leaves NAME.tmp-XXXXXX beside NAME. The next write
// of NAME removes such files once they are stale, and nothing else.
TEST_F(Files, AtomicWriteRemovesItsOwnStaleTemporaryFiles) {
  const auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const struct {
    std::string name;
    bool stale;
    bool stays;
  } left[] = {
      {"settings.json.tmp-abc123", true, false},   {"settings.json.tmp-Q9z0Xy", true, false},
      {"settings.json.tmp-xyz789", false, true},  // fresh: another writer's, still at work
      {"settings.json.tmp-toolong1", true, true},  {"settings.json.tmp-abc12", true, true},
      {"settings.json.tmp-abc-12", true, true},    {"other.json.tmp-abc123", true, true},
      {"my-settings.json.tmp-abc123", true, true},
  };
  put(path("settings.json"), "older", 0600);
  std::vector<std::string> staying;
  for (const auto& f : left) {
    put(path(f.name), "left over", 0600);
    if (f.stale) fs::last_write_time(path(f.name), anHourAgo);
    if (f.stays) staying.push_back(f.name);
  }
  fs::create_directory(path("settings.json.tmp-dir123"));
  fs::last_write_time(path("settings.json.tmp-dir123"), anHourAgo);
  staying.push_back("settings.json.tmp-dir123");
  staying.push_back("settings.json");
  std::sort(staying.begin(), staying.end());

  EXPECT_TRUE(writeFileAtomic(path("settings.json"), "{}", 0600));
  EXPECT_EQ(contents(path("settings.json")), "{}");
  EXPECT_EQ(names(), staying);
  for (const auto& f : left) {
    if (!f.stays) continue;
    EXPECT_EQ(contents(path(f.name)), "left over") << f.name;
  }
}

TEST_F(Files, MakeFoldersCreatesMissingParentsWithTheMode) {
  EXPECT_TRUE(makeFolders(path("a/b/c"), 0700));
  EXPECT_EQ(mode(path("a")), 0700u);
  EXPECT_EQ(mode(path("a/b/c")), 0700u);
  EXPECT_TRUE(makeFolders(path("a/b/c/"), 0755));  // present already: left as it is
  EXPECT_EQ(mode(path("a/b/c")), 0700u);

  put(path("file"), "x", 0600);
  EXPECT_EQ(makeFolders(path("file/sub"), 0755).error(),
            "mkdir " + path("file/sub") + ": not a directory");
  EXPECT_EQ(makeFolders(path("file"), 0755).error(), "mkdir " + path("file") + ": not a directory");
  EXPECT_EQ(makeFolders("", 0755).error(), "mkdir : no such file or directory");
}

TEST_F(Files, AppendAddsOneWholeLineAndCreatesTheFileWithTheMode) {
  const auto queue = path("queue.jsonl");
  EXPECT_TRUE(appendLine(queue, R"({"n":1})", 0600));
  EXPECT_TRUE(appendLine(queue, "", 0644));
  EXPECT_TRUE(appendLine(queue, R"({"n":2})", 0644));
  EXPECT_EQ(contents(queue), "{\"n\":1}\n\n{\"n\":2}\n");
  EXPECT_EQ(mode(queue), 0600u);
  EXPECT_EQ(appendLine(path("missing/q"), "x", 0600).error(),
            "open " + path("missing/q") + ": no such file or directory");
}

TEST_F(Files, ShortAppendIsAnErrorAndTakesItsPartialLineBack) {
  const auto queue = path("queue.jsonl");
  ASSERT_TRUE(appendLine(queue, "first", 0600));
  {
    FileSizeLimit limit(10);  // room for 4 of the next 11 bytes
    EXPECT_EQ(appendLine(queue, "0123456789", 0600).error(), "write " + queue + ": short write");
    EXPECT_EQ(appendLine(queue, "012", 0600).error(), "");
    EXPECT_EQ(appendLine(queue, "z", 0600).error(), "write " + queue + ": file too large");
  }
  EXPECT_EQ(contents(queue), "first\n012\n");
}

// A writer killed inside write() leaves its line without "\n". The bytes already in the file
// are never cut or changed: the next line starts on a line of its own after them.
TEST_F(Files, AppendKeepsAnUnterminatedLastLineAndStartsOnANewLine) {
  const std::string head = "{\"n\":1}\n";
  const std::string bigTorn = "{\"pad\":\"" + std::string(200'000, 'x');
  struct Case {
    const char* what;
    std::string before;
    std::string after;  // before the appended line
  };
  const Case cases[] = {
      {"torn last record", head + "{\"n\":2,\"pa", head + "{\"n\":2,\"pa\n"},
      {"whole record without its newline", head + "{\"n\":2}", head + "{\"n\":2}\n"},
      {"empty file", "", ""},
      {"only a fragment", "{\"n\":", "{\"n\":\n"},
      {"terminated lines stay", head + "not json\n", head + "not json\n"},
      {"an empty last line stays", head + "\n", head + "\n"},
      {"binary bytes", head + std::string("\0\xff\r", 3), head + std::string("\0\xff\r\n", 4)},
      {"large torn record", head + bigTorn, head + bigTorn + "\n"},
  };
  for (const auto& c : cases) {
    const auto queue = path("queue.jsonl");
    put(queue, c.before, 0600);
    EXPECT_TRUE(appendLine(queue, R"({"n":9})", 0600)) << c.what;
    EXPECT_EQ(contents(queue), c.after + "{\"n\":9}\n") << c.what;
  }
}

TEST_F(Files, AppendsFromSeveralThreadsNeverMixWithinALine) {
  const auto queue = path("queue.jsonl");
  constexpr int kThreads = 8, kLines = 200;
  // Lines longer than a page, so that a split write would show.
  auto lineOf = [](int t, int i) {
    return std::to_string(t) + ":" + std::to_string(i) + ":" +
           std::string(static_cast<size_t>(100 + (t * 977 + i * 131) % 9000), char('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(appendLine(queue, lineOf(t, i), 0600));
    });
  }
  for (auto& th : threads) th.join();

  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) ++expected[lineOf(t, i)];
  std::map<std::string, int> seen;
  std::istringstream in(contents(queue));
  for (std::string line; std::getline(in, line);) ++seen[line];
  EXPECT_EQ(contents(queue).back(), '\n');
  EXPECT_TRUE(seen == expected) << seen.size() << " distinct lines, " << expected.size()
                                << " expected";
}

// A writer that waits for the lock while the file is replaced appends to the new file: a line
// written into the one replaced would be lost.
TEST_F(Files, RewriteLosesNoLineThatAnAppenderWaitedToWrite) {
  const auto queue = path("queue.jsonl");
  put(queue, "a\nb\n", 0600);
  std::thread appender;
  const auto blockedOnLock = [] {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("-> FLOCK") != std::string::npos) return true;
    return false;
  };
  const auto rewritten = rewriteAppendedFile(
      queue,
      [&](const std::string& bytes) {
        appender = std::thread([&] { EXPECT_TRUE(appendLine(queue, "c", 0600)); });
        EXPECT_TRUE(test::waitFor(blockedOnLock));
        return bytes.substr(2);
      },
      0600);
  appender.join();
  EXPECT_TRUE(rewritten);
  EXPECT_EQ(contents(queue), "b\nc\n");
  EXPECT_EQ(mode(queue), 0600u);
}

TEST_F(Files, ReadGivesTheExactBytesOrTheReason) {
  put(path("bytes"), std::string("a\0\xff\n", 4), 0600);
  EXPECT_EQ(contents(path("bytes")), std::string("a\0\xff\n", 4));
  EXPECT_EQ(readFile(path("none")).error(), "read " + path("none") + ": no such file or directory");
  EXPECT_EQ(readFile(dir.string()).error(), "read " + dir.string() + ": is a directory");
}

TEST_F(Files, ReadWithinABoundNeverReadsPastIt) {
  using Refusal = BoundedFile::Refusal;
  put(path("ten"), "0123456789", 0600);
  put(path("eleven"), "0123456789a", 0600);
  std::ofstream(path("sparse")).close();
  fs::resize_file(path("sparse"), uint64_t{1} << 36);  // no test machine has the memory
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: opening it must not wait
  struct Case {
    std::string path;
    Refusal refusal;
    uint64_t size;
  };
  const Case cases[] = {
      {path("ten"), Refusal::None, 10},
      {path("eleven"), Refusal::TooLarge, 11},
      {path("sparse"), Refusal::TooLarge, uint64_t{1} << 36},
      {"/dev/zero", Refusal::NotRegular, 0},
      {path("fifo"), Refusal::NotRegular, 0},
      {dir.string(), Refusal::NotRegular, 0},
  };
  for (const auto& c : cases) {
    const auto read = readFileWithin(c.path, 10);
    ASSERT_TRUE(read.ok()) << c.path << ": " << read.error();
    EXPECT_EQ(read->refusal, c.refusal) << c.path;
    EXPECT_EQ(read->size, c.size) << c.path;
    EXPECT_EQ(read->bytes, c.refusal == Refusal::None ? "0123456789" : "") << c.path;
  }
  EXPECT_EQ(readFileWithin(path("none"), 10).error(),
            "read " + path("none") + ": no such file or directory");

  // A file that claims no size is read up to one byte past the bound.
  if (!fs::exists("/proc/self/status")) return;
  const auto cut = readFileWithin("/proc/self/status", 100);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_EQ(cut->refusal, Refusal::TooLarge);
  EXPECT_EQ(cut->size, 101u);
  const auto whole = readFileWithin("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(whole->refusal, Refusal::None);
  EXPECT_TRUE(whole->bytes.starts_with("Name:")) << whole->bytes;
  EXPECT_EQ(whole->size, whole->bytes.size());
}

}  // namespace
}  // namespace halvo
