#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace halvo {

// Safe file writes shared by every subsystem. Error texts read "STEP PATH: reason", with the
// reason in fixed lower-case English phrases (the same in every locale).

// Creates a folder and its missing parents, each new one with the given mode (less the
// umask); fine when it exists. Errors read "mkdir PATH: reason".
Status makeFolders(const std::string& path, mode_t mode);

// Whether writeFileAtomic waits for the disk. A caller writing several files defers and then
// calls syncFileSystem once: one journal commit instead of two per file.
enum class Durability { synced, deferred };

// Replaces the file with bytes as one step: they go to a temporary file in the same folder,
// are synced and renamed over the target, so a reader sees the old file or the new one and a
// failure leaves the old one intact (the temporary file is removed). The file ends with
// exactly `mode`, whatever the umask or its earlier mode. Stale temporary files of the same
// target, left by a writer that died, are removed first. Errors read "write PATH: reason".
Status writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                       Durability durability = Durability::synced);

// Brings everything written so far on the file system that holds path to the disk, file
// contents and names alike. Errors read "sync PATH: reason".
Status syncFileSystem(const std::string& path);

// Appends text and "\n" with one write() in append mode, creating the file with `mode` (less
// the umask) when absent, so lines from several writers never mix. A write that is not whole
// is an error ("write PATH: short write") and its partial bytes are cut off again, under an
// exclusive flock that every appender here takes. Bytes already in the file are never cut or
// changed: after a last line without its "\n" (left by a writer that died inside write(), or
// by an editor) the text starts on a new line, and readers skip a line that is no record.
// Errors read "open PATH: reason" and "write PATH: reason".
Status appendLine(const std::string& path, std::string_view text, mode_t mode);

// Replaces a file that appendLine writes to, under the appenders' lock: edit gets its bytes
// and returns the new ones, which replace the file as writeFileAtomic does (nothing is written
// when they are the same). A line appended meanwhile goes to the new file, never to the one
// replaced. Errors read as those of appendLine, readFile and writeFileAtomic.
Status rewriteAppendedFile(const std::string& path,
                           const std::function<std::string(const std::string&)>& edit, mode_t mode);

// The file's bytes. Errors read "read PATH: reason".
Result<std::string> readFile(const std::string& path);

// A file the operator chose to send, read whole but never past a bound. What is not a regular
// file (a folder, a FIFO, /dev/zero) or holds more than the bound is not read at all, and its
// refusal is the caller's to word.
struct BoundedFile {
  enum class Refusal { None, NotRegular, TooLarge };
  Refusal refusal = Refusal::None;
  uint64_t size = 0;  // with TooLarge, at least the bound plus one
  std::string bytes;  // with Refusal::None
};
// Errors read "read PATH: reason".
Result<BoundedFile> readFileWithin(const std::string& path, uint64_t limit);

}  // namespace halvo
