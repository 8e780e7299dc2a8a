// Opening and reading files that a user named: never blocking, never reading without bound.
//
// A path a user gives may lead to a FIFO (open() would wait for a writer), a device (/dev/zero never
// ends), a directory or a socket. Files are therefore opened with O_NONBLOCK and checked on the open
// descriptor, so what is checked is what is read; only regular files are read, and at most a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace kv {

/// Why a file was not opened or read.
enum class TFileFault {
  None,       ///< opened (and read) whole
  Missing,    ///< nothing at the path (ENOENT, or a dangling symbolic link)
  NotRegular, ///< a directory, FIFO, device or socket
  TooLarge,   ///< more bytes than the limit
  Failed,     ///< any other failure; Error holds errno
};

struct TFileStatus {
  TFileFault Fault = TFileFault::None;
  int Error = 0;   ///< errno of the failure, for Failed and Missing
  mode_t Mode = 0; ///< what was found, for NotRegular
  explicit operator bool() const { return Fault == TFileFault::None; }
};

/// How a status reads after "the file <path> ": "is a FIFO, not a regular file", "does not exist",
/// "is too large", "cannot be read: Permission denied"; empty for success.
std::u16string FileFaultText(const TFileStatus& Status);

/// A regular file opened for reading, closed with the object. The descriptor is close-on-exec and
/// blocking again once the file is known to be regular.
class TReadOnlyFile {
public:
  explicit TReadOnlyFile(const std::filesystem::path& Path);
  TReadOnlyFile(const TReadOnlyFile&) = delete;
  TReadOnlyFile& operator=(const TReadOnlyFile&) = delete;
  ~TReadOnlyFile();

  const TFileStatus& Status() const { return FStatus; }
  /// The descriptor, or -1 when Status() is a failure.
  int Fd() const { return FFd; }
  /// The file's status as fstat gave it on the open descriptor (valid when Status() is success).
  const struct stat& Info() const { return FInfo; }
  /// Hands the descriptor over to the caller, who closes it from then on.
  int Release();

private:
  int FFd = -1;
  TFileStatus FStatus;
  struct stat FInfo {};
};

/// Reads Fd to its end into Out, when at most Limit bytes come; TooLarge (Out then unspecified)
/// after reading Limit + 1 bytes, so an endless source such as a pipe fed by `yes` costs no more.
/// A read interrupted by a signal is resumed.
TFileStatus ReadBounded(int Fd, std::size_t Limit, std::string& Out);

/// Reads the regular file at Path whole into Out, when it holds at most Limit bytes. Info, when
/// given, receives the file's status.
TFileStatus ReadRegularFile(const std::filesystem::path& Path, std::size_t Limit, std::string& Out,
                            struct stat* Info = nullptr);

} // namespace kv
