/*
 * Opens a path without blocking, judges what was found on the open descriptor, and reads it into
 * memory up to a limit. ReadRegularFile ties the steps together: TReadOnlyFile opens and checks,
 * the reported size is compared with the limit, then ReadBounded reads. Failures come back as a
 * TFileStatus, which FileFaultText turns into words.
 */
#include "KvFiles.h"

#include "KvText.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kv {

namespace {

const char16_t* KindName(mode_t Mode) {
  if (S_ISDIR(Mode))
    return u"a directory";
  if (S_ISFIFO(Mode))
    return u"a FIFO";
  if (S_ISCHR(Mode))
    return u"a character device";
  if (S_ISBLK(Mode))
    return u"a block device";
  if (S_ISSOCK(Mode))
    return u"a socket";
  return u"not a file";
}

} // namespace

std::u16string FileFaultText(const TFileStatus& Status) {
  switch (Status.Fault) {
  case TFileFault::None:
    return u"";
  case TFileFault::Missing:
    return u"does not exist";
  case TFileFault::NotRegular:
    return u"is " + std::u16string(KindName(Status.Mode)) + u", not a regular file";
  case TFileFault::TooLarge:
    return u"is too large";
  case TFileFault::Failed:
    break;
  }
  return u"cannot be read: " + Utf8ToUtf16(std::strerror(Status.Error));
}

TReadOnlyFile::TReadOnlyFile(const std::filesystem::path& Path) {
  // O_NONBLOCK: opening a FIFO without a writer, or some devices, would otherwise wait forever.
  FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (FFd < 0) {
    FStatus.Error = errno;
    FStatus.Fault = FStatus.Error == ENOENT ? TFileFault::Missing : TFileFault::Failed;
    return;
  }
  if (::fstat(FFd, &FInfo) != 0) {
    // errno is saved before the close below, which could overwrite it.
    FStatus = {TFileFault::Failed, errno, 0};
  } else if (!S_ISREG(FInfo.st_mode)) {
    FStatus = {TFileFault::NotRegular, 0, FInfo.st_mode};
  } else {
    const int Flags = ::fcntl(FFd, F_GETFL);
    // Success leaves here with the descriptor open; the failing branches fall through to the
    // close.
    if (Flags >= 0 && ::fcntl(FFd, F_SETFL, Flags & ~O_NONBLOCK) == 0)
      return;
    FStatus = {TFileFault::Failed, errno, 0};
  }
  ::close(FFd);
  FFd = -1;
}

TReadOnlyFile::~TReadOnlyFile() {
  if (FFd >= 0)
    ::close(FFd);
}

// Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
int TReadOnlyFile::Release() {
  const int Fd = FFd;
  FFd = -1;
  return Fd;
}

TFileStatus ReadBounded(int Fd, std::size_t Limit, std::string& Out) {
  Out.clear();
  char Buf[65536];
  for (;;) {
    // Never ask for more than one byte beyond the limit: that byte is enough to know.
    const std::size_t Want = std::min(sizeof Buf, Limit + 1 - Out.size());
    // With Limit 10 and a 10-byte file, the first call asks for 11 and gets 10, the next asks for
    // 1 and gets 0: success. An eleventh byte would give TooLarge.
    const ssize_t Got = ::read(Fd, Buf, Want);
    if (Got < 0) {
      if (errno == EINTR)
        continue;
      return {TFileFault::Failed, errno, 0};
    }
    if (Got == 0)
      return {};
    Out.append(Buf, static_cast<std::size_t>(Got));
    if (Out.size() > Limit)
      return {TFileFault::TooLarge, 0, 0};
  }
}

TFileStatus ReadRegularFile(const std::filesystem::path& Path, std::size_t Limit, std::string& Out,
                            struct stat* Info) {
  TReadOnlyFile File(Path);
  // On this return and the TooLarge one below, Out keeps its old content.
  if (!File.Status())
    return File.Status();
  if (Info)
    *Info = File.Info();
  if (static_cast<std::uint64_t>(File.Info().st_size) > Limit)
    return {TFileFault::TooLarge, 0, 0}; // known before reading a byte
  // Still bounded, since the file may have grown after fstat.
  return ReadBounded(File.Fd(), Limit, Out);
}

} // namespace kv
