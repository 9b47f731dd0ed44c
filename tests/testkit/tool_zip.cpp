/*
 * Makes archives with outside tools, python3's zipfile and the zip command, and supplies sample
 * contents for them. Entry bytes reach Python through temporary files and entry names as hex on
 * the command line, so neither depends on shell quoting. Both tools run through std::system, whose
 * result is reduced to a plain exit status.
 */
#include "testkit/tool_zip.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvo::test {

namespace fs = std::filesystem;

namespace {

// argv: the archive, then method, hex of the name, file of the bytes for each entry.
constexpr const char* kZipScript = R"(import sys, warnings, zipfile
warnings.simplefilter("ignore")
methods = {"store": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED,
           "bzip2": zipfile.ZIP_BZIP2, "lzma": zipfile.ZIP_LZMA}
args = sys.argv[2:]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(0, len(args), 3):
        name = bytes.fromhex(args[i + 1]).decode("utf-8")
        info = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 10, 0, 0))
        info.compress_type = methods[args[i]]
        with open(args[i + 2], "rb") as f:
            z.writestr(info, f.read())
)";

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so bytes above 127 give valid indexes; "/" (47) becomes "2f".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Turns a wait status into the exit code, or -1 when the shell could not be started or was ended
// by a signal.
int exitStatus(int status) {
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string shellQuoted(const std::string& word) {
  std::string out = "'";
  // A quote inside the word closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool pythonZip(const std::string& path, const std::vector<ToolZipEntry>& entries) {
  const std::string parts = path + ".parts";
  fs::create_directories(parts);
  std::string command = "python3 -c " + shellQuoted(kZipScript) + " " + shellQuoted(path);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string file = parts + "/" + std::to_string(i);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // Python opens it.
    std::ofstream(file, std::ios::binary) << entries[i].bytes;
    command += " " + entries[i].method + " " + hexOf(entries[i].name) + " " + shellQuoted(file);
  }
  const int status = exitStatus(std::system(command.c_str()));
  fs::remove_all(parts);
  return status == 0;
}

void writeTree(const std::string& dir,
               const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [name, bytes] : files) {
    const fs::path file = fs::path(dir) / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
  }
}

int runZip(const std::string& dir, const std::string& args) {
  // args goes in unquoted, so the shell splits it into words and expands wildcards inside dir.
  return exitStatus(
      std::system(("cd " + shellQuoted(dir) + " && zip -q " + args + " >/dev/null").c_str()));
}

std::string appleDouble() {
  // The explicit length 24 is needed because the literal contains null bytes, at which a plain C
  // string would end.
  std::string out("\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X        ", 24);
  out.resize(4096, '\0');
  return out;
}

std::vector<std::pair<std::string, std::string>> platformioBuild(const std::string& app,
                                                                 const std::string& littlefs) {
  // Repeatable filler: the seed followed by the length so far, as in "boot0boot5boot10", cut to
  // the exact size.
  auto filler = [](const std::string& seed, size_t size) {
    std::string out;
    while (out.size() < size) out += seed + std::to_string(out.size());
    out.resize(size);
    return out;
  };
  return {{"bootloader.bin", filler("boot", 1000)},
          {"partitions.bin", filler("part", 300)},
          {"firmware.bin", app},
          {"littlefs.bin", littlefs},
          {"firmware.elf", filler("elf", 5000)}};
}

}  // namespace halvo::test
