/*
 * Takes in local input under fixed size limits and turns each fault into a TInputError that a user
 * can read. Paths are opened through kv::TReadOnlyFile, whose status is tested before its
 * descriptor or size is used, and Refuse words the failure. Only the token file and standard input
 * are read for their bytes; the Check functions open a path just to judge it.
 */
#include "KvLocalInput.h"
#include "KvStorePlace.h"

#include "KvFiles.h"
#include "KvIniFile.h"
#include "KvText.h"

#include <unistd.h>

namespace kvcli {

namespace {

std::string Utf8(const std::u16string& S) {
  return kv::Utf16ToUtf8(S);
}

// "the token file /x is a FIFO, not a regular file"; "... is larger than 64 KiB".
[[noreturn]] void Refuse(const std::string& What, const std::string& Path, const kv::TFileStatus& Status,
                         std::size_t Limit = 0) {
  // Limit is used only for TooLarge, so a caller that can pass that fault must pass its limit too,
  // or the message names a size of 0.
  const std::string Why = Status.Fault == kv::TFileFault::TooLarge
                              ? "is larger than " + Utf8(kv::SizeText(Limit))
                              : Utf8(kv::FileFaultText(Status));
  throw TInputError{"the " + What + " " + Path + " " + Why};
}

} // namespace

std::string ReadTokenFile(const std::string& Path) {
  const kv::TReadOnlyFile File(Path);
  if (!File.Status())
    Refuse("token file", Path, File.Status());
  std::string Bytes;
  // Opening can succeed and reading still fail, hence a second test, this time with the limit for
  // the message.
  if (const kv::TFileStatus Read = kv::ReadBounded(File.Fd(), MaxTokenFileBytes, Bytes); !Read)
    Refuse("token file", Path, Read, MaxTokenFileBytes);
  return Bytes;
}

std::string ReadStandardInput() {
  std::string Bytes;
  const kv::TFileStatus Read = kv::ReadBounded(STDIN_FILENO, MaxStdinMessageBytes, Bytes);
  // TooLarge has to be tested first: the general branch below would catch it too and leave out the
  // limit.
  if (Read.Fault == kv::TFileFault::TooLarge)
    throw TInputError{"the message on standard input is larger than " +
                      Utf8(kv::SizeText(MaxStdinMessageBytes)) + " and was refused"};
  if (!Read)
    throw TInputError{"standard input " + Utf8(kv::FileFaultText(Read))};
  return Bytes;
}

void CheckRegularFile(const std::string& What, const std::string& Path) {
  if (const kv::TReadOnlyFile File(Path); !File.Status())
    Refuse(What, Path, File.Status());
}

void CheckRegularFileIfPresent(const std::string& What, const std::string& Path) {
  if (const kv::TReadOnlyFile File(Path); !File.Status() && File.Status().Fault != kv::TFileFault::Missing)
    Refuse(What, Path, File.Status());
}

void CheckTokenStore(const std::string& Path) {
  const kv::TReadOnlyFile File(Path);
  if (File.Status().Fault == kv::TFileFault::Missing)
    return;
  if (!File.Status())
    Refuse("token store", Path, File.Status());
  // The size comes from the opened file's status, so nothing is read; a store of exactly
  // IniMaxFileSize bytes passes.
  if (static_cast<std::uint64_t>(File.Info().st_size) > kv::IniMaxFileSize)
    Refuse("token store", Path, {kv::TFileFault::TooLarge}, kv::IniMaxFileSize);
}

} // namespace kvcli
