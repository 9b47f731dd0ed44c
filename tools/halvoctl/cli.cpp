#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "command.h"
#include "common/text.h"

namespace halvoctl {
namespace {

// Lines from several worker threads must not interleave.
std::mutex gStderr;
std::mutex gStdout;

// Progress names controllers too, so it is escaped as results are.
void line(const std::string& text) {
  const std::string shown = halvo::escapeControls(text);
  std::lock_guard lock(gStderr);
  std::fprintf(stderr, "halvoctl: %s\n", shown.c_str());
}

// --address's help, shared by every command that discovers.
constexpr std::string_view kAddressHelp =
    "also look at A, a private IPv4 address or CIDR range (at most /22);\n"
    "may be given more than once (see `discover`)";

struct OptionLine {
  std::string head;  // "--root DIR"
  std::string help;
};

std::vector<OptionLine> optionLines(const halvo::CommandInfo& c) {
  std::vector<OptionLine> lines;
  for (const auto& o : c.options) {
    std::string head(o.name);
    if (!o.value.empty()) {
      head += ' ';
      head += o.value;
    }
    lines.push_back({std::move(head), std::string(o.help)});
  }
  if (c.discoverSeconds > 0) {
    lines.push_back({"--seconds N", "how long to " + std::string(c.discovering) +
                                        ", a whole number from 1 to " +
                                        std::to_string(kMaxSeconds) + " (default " +
                                        std::to_string(c.discoverSeconds) + ")"});
    lines.push_back({"--address A", std::string(kAddressHelp)});
  }
  return lines;
}

}  // namespace

std::string commandHelp(const halvo::CommandInfo& command) {
  std::string out(command.about);
  const auto lines = optionLines(command);
  if (lines.empty()) return out;
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.head.size());
  // Each help starts three spaces after the longest option; its further lines start there too.
  const std::string indent(2 + width + 3, ' ');
  out += "\nOptions:\n";
  for (const auto& l : lines) {
    out += "  " + l.head + std::string(width + 3 - l.head.size(), ' ');
    for (char ch : l.help) {
      out += ch;
      if (ch == '\n') out += indent;
    }
    out += '\n';
  }
  return out;
}

bool writeResultLine(const std::string& text) {
  const std::string shown = halvo::escapeControls(text) + '\n';
  std::lock_guard lock(gStdout);
  std::cout << shown << std::flush;
  return static_cast<bool>(std::cout);
}

int usageError(const std::string& message) {
  line(message + " (see halvoctl --help)");
  return kExitUsage;
}

OptionMatch takeOption(const Args& args, size_t& i, std::string_view name) {
  const auto arg = args[i];
  if (arg == name) {
    if (i + 1 >= args.size()) return {true, {}, std::string(name) + " needs a value"};
    i += 2;
    return {true, args[i - 1], {}};
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    i += 1;
    return {true, arg.substr(name.size() + 1), {}};
  }
  return {};
}

halvo::Result<int> parseWholeNumber(std::string_view option, std::string_view text, int min,
                                    int max) {
  const halvo::Error bad{std::string(option) + " needs a whole number from " + std::to_string(min) +
                             " to " + std::to_string(max),
                         halvo::ErrorKind::BadArgument};
  if (text.empty() || text.size() > 9) return bad;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad;
    value = value * 10 + (c - '0');
  }
  if (value < min || value > max) return bad;
  return static_cast<int>(value);
}

void StderrReporter::status(const std::string& text) {
  line(text);
}

void StderrReporter::progress(const std::string& text, double fraction) {
  const auto percent = std::lround(std::clamp(fraction, 0.0, 1.0) * 100);
  line(text + " (" + std::to_string(percent) + "%)");
}

void StderrReporter::error(const halvo::Error& error) {
  line("error: " + error.text);
}

}  // namespace halvoctl
