/*
 * Keeps each notification as one JSON file in a private folder until it is sent, dropped or set
 * aside. Add copies the image first and writes the JSON last; Ids, Load and Remove treat that JSON
 * as the sign that a notification waits. MoveToFailed writes a second JSON with the reply beside
 * the outbox, then FinishMove carries the image over and removes the first. Writes go through
 * WriteAtomically, and errors of system calls mostly leave through Fail as TOutboxError. TOutbox
 * itself takes no lock, so a caller that must be alone holds a TOutboxLock and checks Held().
 */
#include "KvOutbox.h"

#include "KvNumbers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <system_error>
#include <utility>

namespace kvcli {

namespace fs = std::filesystem;
using TJson = nlohmann::ordered_json;

namespace {

// The largest 64-bit number has 20 digits, so zero-padding to this width makes ids sort as text in
// the order of their times.
constexpr size_t IdTimeDigits = 20;
constexpr size_t IdRandomDigits = 8;

// The default for Error is evaluated at each call, so nothing that may change errno can stand
// between the failed call and Fail. A caller with a better reason passes it, as MakeOneFolder does
// with ENOTDIR.
[[noreturn]] void Fail(const std::string& What, const fs::path& Path, int Error = errno) {
  throw TOutboxError(What + " " + Path.string() + ": " + std::strerror(Error));
}

/// A file descriptor closed when it goes out of scope.
class TFd {
public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0)
      ::close(FFd);
  }
  // A copy would close the same number twice, and by then it could belong to another file.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

// Syncing a file does not cover its name: creating, renaming or unlinking changes the folder,
// which needs an fsync of its own.
void SyncFolder(const fs::path& Folder) {
  const TFd Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Fd.Get() < 0 || ::fsync(Fd.Get()) != 0)
    Fail("cannot sync the folder", Folder);
}

void WriteAll(int Fd, const char* Data, size_t Size, const fs::path& Path) {
  // write may take less than it is given: of 100000 bytes it may accept 65536, and the next round
  // offers the other 34464. An interrupted call is repeated from the same place, and a result of 0
  // counts as failure so the loop cannot spin.
  while (Size > 0) {
    const ssize_t N = ::write(Fd, Data, Size);
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      Fail("cannot write", Path);
    Data += N;
    Size -= static_cast<size_t>(N);
  }
}

/// Writes Folder/Name whole or not at all: Fill writes a hidden temporary file (mode 0600), which is
/// synced and renamed into place; then the folder is synced, so the new name survives a crash.
void WriteAtomically(const fs::path& Folder, const std::string& Name, const std::function<void(int)>& Fill) {
  // The temporary file sits in the same folder because rename works only within one file system.
  // Its name ends in ".tmp", so Ids passes over it.
  const fs::path Temp = Folder / ("." + Name + ".tmp");
  const fs::path Final = Folder / Name;
  try {
    {
      const TFd Fd(::open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (Fd.Get() < 0)
        Fail("cannot create", Temp);
      // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
      if (::fchmod(Fd.Get(), 0600) != 0)
        Fail("cannot set the mode of", Temp);
      Fill(Fd.Get());
      // The contents must reach the disk before the rename, or a crash could leave the final name
      // on an incomplete file.
      if (::fsync(Fd.Get()) != 0)
        Fail("cannot sync", Temp);
    }
    if (::rename(Temp.c_str(), Final.c_str()) != 0)
      Fail("cannot rename into place", Final);
  } catch (...) {
    ::unlink(Temp.c_str());
    throw;
  }
  // A failure here is reported although the file already stands under its final name.
  SyncFolder(Folder);
}

void WriteText(const fs::path& Folder, const std::string& Name, const std::string& Text) {
  WriteAtomically(Folder, Name, [&](int Fd) { WriteAll(Fd, Text.data(), Text.size(), Folder / Name); });
}

void CopyInto(int To, const fs::path& From) {
  const TFd In(::open(From.c_str(), O_RDONLY | O_CLOEXEC));
  if (In.Get() < 0)
    Fail("cannot read the image file", From);
  char Buffer[65536];
  for (;;) {
    const ssize_t N = ::read(In.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      Fail("cannot read the image file", From);
    if (N == 0)
      return;
    WriteAll(To, Buffer, static_cast<size_t>(N), From);
  }
}

/// Makes Folder with mode 0700 when missing; true when it was made here.
bool MakeOneFolder(const fs::path& Folder) {
  if (::mkdir(Folder.c_str(), 0700) == 0)
    return true;
  if (errno != EEXIST)
    Fail("cannot make the folder", Folder);
  // mkdir answers EEXIST for a plain file too, so the kind is checked here. stat follows links, so
  // a link to a folder will do.
  struct stat St {};
  if (::stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode))
    Fail("not a folder:", Folder, ENOTDIR);
  return false;
}

/// Makes Folder and its missing parents, each with mode 0700. An existing Folder that other users
/// can open is refused: the texts it would hold may be private.
void MakePrivateFolder(const fs::path& Folder) {
  // For "/home/u/outbox" this tries "/home", "/home/u" and "/home/u/outbox" in turn; the root is
  // skipped, as is the empty part a trailing slash yields. Existing parents keep their mode, and
  // only the last folder is checked below.
  fs::path Prefix;
  for (const auto& Part : Folder) {
    Prefix /= Part;
    if (Prefix != Prefix.root_path() && !Part.empty())
      MakeOneFolder(Prefix);
  }
  struct stat St {};
  if (::stat(Folder.c_str(), &St) != 0)
    Fail("cannot examine the folder", Folder);
  // 077 selects the rights of group and others: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if ((St.st_mode & 077) != 0) {
    char Mode[8];
    std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(St.st_mode & 07777));
    throw TOutboxError("the folder " + Folder.string() + " is open to other users (mode " + Mode +
                       "): use a folder of your own with mode 0700");
  }
}

std::string NewId() {
  timespec Now{};
  ::clock_gettime(CLOCK_REALTIME, &Now);
  const unsigned long long Nanoseconds = static_cast<unsigned long long>(Now.tv_sec) * 1000000000ULL +
                                         static_cast<unsigned long long>(Now.tv_nsec);
  // The random part keeps ids apart when two processes read the same time.
  uint32_t Random = 0;
  if (::getrandom(&Random, sizeof Random, 0) != static_cast<ssize_t>(sizeof Random))
    throw TOutboxError("no random numbers for the notification's id");
  char Id[IdTimeDigits + IdRandomDigits + 2];
  std::snprintf(Id, sizeof Id, "%020llu-%08x", Nanoseconds, static_cast<unsigned>(Random));
  return Id;
}

/// The time an id was made, UTC: "2025-01-02T03:04:05Z".
std::string IdTime(const std::string& Id) {
  // Only the first 20 characters count, so a bare time stamp works as well as a full id.
  // "01735787045000000000" gives 1735787045 seconds, which is 2025-01-02T03:04:05Z; a text that is
  // no number gives the start of 1970.
  const unsigned long long Nanoseconds =
      kv::ParseWholeNumber<unsigned long long>(std::string_view(Id).substr(0, IdTimeDigits), 0, ~0ULL)
          .value_or(0);
  const time_t Seconds = static_cast<time_t>(Nanoseconds / 1000000000ULL);
  tm Utc{};
  ::gmtime_r(&Seconds, &Utc);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Utc);
  return Text;
}

TJson ToJson(const std::string& Id, const TNotification& N, const std::string& ImageName) {
  // The image is recorded by name alone, and FromJson joins it to the id's folder again, so the
  // outbox can be moved as a whole.
  TJson J = {{"format", 1},
             {"id", Id},
             {"queued", IdTime(Id)},
             {"service", N.Service},
             {"api_origin", N.ApiOrigin},
             {"ca_file", N.CAFile},
             {"text", N.Text},
             {"thumbnail", N.Thumbnail},
             {"fullsize", N.Fullsize},
             {"image_file", ImageName},
             {"sticker_package_id", N.StickerPackageId},
             {"sticker_id", N.StickerId}};
  if (N.Service == "messaging") {
    J["to"] = N.To;
    J["retry_key"] = N.RetryKey;
  }
  return J;
}

TNotification FromJson(const TJson& J, const fs::path& FilesFolder) {
  TNotification N;
  // Service, origin and text must be present, since at() throws without them; the fields read with
  // value() fall back to empty or 0. Load turns the JSON library's exceptions into TOutboxError.
  N.Service = J.at("service").get<std::string>();
  N.ApiOrigin = J.at("api_origin").get<std::string>();
  N.CAFile = J.value("ca_file", "");
  N.Text = J.at("text").get<std::string>();
  N.Thumbnail = J.value("thumbnail", "");
  N.Fullsize = J.value("fullsize", "");
  // Only the last part of the recorded name is used: "../../a.png" becomes "a.png" inside the id's
  // own folder.
  if (const std::string Image = J.value("image_file", ""); !Image.empty())
    N.ImageFile = (FilesFolder / fs::path(Image).filename()).string();
  N.StickerPackageId = J.value("sticker_package_id", 0);
  N.StickerId = J.value("sticker_id", 0);
  N.To = J.value("to", "");
  N.RetryKey = J.value("retry_key", "");
  if (N.Service != "notify" && N.Service != "messaging")
    throw TOutboxError("unknown service '" + N.Service + "'");
  return N;
}

std::string ReadText(const fs::path& Path) {
  const TFd Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (Fd.Get() < 0)
    Fail("cannot read", Path);
  std::string Text;
  char Buffer[16384];
  for (;;) {
    const ssize_t N = ::read(Fd.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      Fail("cannot read", Path);
    if (N == 0)
      return Text;
    Text.append(Buffer, static_cast<size_t>(N));
  }
}

TJson ParseFile(const fs::path& Path) {
  try {
    // A file that cannot be read already raises TOutboxError in ReadText and passes the catch
    // below unchanged.
    return TJson::parse(ReadText(Path));
  } catch (const nlohmann::json::exception& E) {
    throw TOutboxError("the file " + Path.string() + " is not a kept notification: " + E.what());
  }
}

/// A regular file at Path (links followed): the component leaves out an image file that is missing.
bool IsFile(const fs::path& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

} // namespace

TOutbox::TOutbox(fs::path Dir) : FDir(std::move(Dir)) {
  // FailedDir takes the parent of FDir. With the slash left on, the parent of "/a/outbox/" would
  // be "/a/outbox", and `failed` would land inside the outbox instead of at "/a/failed".
  if (FDir.has_parent_path() && !FDir.has_filename())
    FDir = FDir.parent_path(); // "outbox/" names the same folder as "outbox"
}

fs::path TOutbox::DefaultDir() {
  // A relative or empty XDG_STATE_HOME is ignored, as if it were not set.
  if (const char* State = std::getenv("XDG_STATE_HOME"); State && *State == '/')
    return fs::path(State) / "kvnotify" / "outbox";
  const char* Home = std::getenv("HOME");
  if (!Home || !*Home)
    throw TOutboxError("neither XDG_STATE_HOME nor HOME is set: give the outbox with --outbox DIR");
  return fs::path(Home) / ".local" / "state" / "kvnotify" / "outbox";
}

bool TOutbox::IsId(std::string_view S) {
  if (S.size() != IdTimeDigits + 1 + IdRandomDigits || S[IdTimeDigits] != '-')
    return false;
  for (size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    const bool Digit = C >= '0' && C <= '9';
    // The position of the "-" matches neither case, since it was tested above. Capital hexadecimal
    // digits are refused because NewId writes small ones.
    if (I < IdTimeDigits ? !Digit : I > IdTimeDigits && !Digit && !(C >= 'a' && C <= 'f'))
      return false;
  }
  return true;
}

fs::path TOutbox::FailedDir() const {
  return FDir.parent_path() / "failed";
}

void TOutbox::MakeFolder() const {
  MakePrivateFolder(FDir);
}

std::string TOutbox::Add(const TNotification& N) const {
  MakeFolder();
  const std::string Id = NewId();
  std::string ImageName;
  // With a missing image the notification is still kept, with an empty image name.
  if (!N.ImageFile.empty() && IsFile(N.ImageFile)) {
    // Its own name goes with the upload, so the copy keeps it, in a folder of its own.
    const fs::path Files = FDir / (Id + ".files");
    MakeOneFolder(Files);
    ImageName = fs::path(N.ImageFile).filename().string();
    WriteAtomically(Files, ImageName, [&](int Fd) { CopyInto(Fd, N.ImageFile); });
  }
  std::string Text;
  try {
    Text = ToJson(Id, N, ImageName).dump(2) + "\n";
  } catch (const nlohmann::json::exception& E) {
    // dump throws on text that is not valid UTF-8. No JSON file exists yet, so Remove only clears
    // away the image copied above.
    Remove(Id);
    throw TOutboxError(std::string("the notification cannot be kept: ") + E.what());
  }
  // The notification's file comes last: until it is there, nothing waits.
  WriteText(FDir, Id + ".json", Text);
  return Id;
}

std::vector<std::string> TOutbox::Ids() const {
  std::vector<std::string> Ids;
  std::error_code Ec;
  // The error_code forms do not throw: a failure ends the loop and is judged below, where a
  // missing folder counts as an empty outbox.
  for (fs::directory_iterator It(FDir, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::path& P = It->path();
    if (P.extension() == ".json" && IsId(P.stem().string()))
      Ids.push_back(P.stem().string());
  }
  if (Ec && Ec != std::errc::no_such_file_or_directory)
    throw TOutboxError("cannot list the outbox " + FDir.string() + ": " + Ec.message());
  // Folder order is arbitrary; sorting the padded ids as text puts the oldest first.
  std::sort(Ids.begin(), Ids.end());
  return Ids;
}

TOutboxEntry TOutbox::Load(const std::string& Id) const {
  const fs::path Path = FDir / (Id + ".json");
  const TJson J = ParseFile(Path);
  try {
    return {Id, J.value("queued", IdTime(Id)), FromJson(J, FDir / (Id + ".files"))};
  } catch (const nlohmann::json::exception& E) {
    throw TOutboxError("the file " + Path.string() + " is not a kept notification: " + E.what());
  }
}

bool TOutbox::Remove(const std::string& Id) const {
  const fs::path Path = FDir / (Id + ".json");
  // The JSON goes first, so a crash before remove_all leaves an image that belongs to nothing, not
  // a waiting notification without its image.
  const bool Was = ::unlink(Path.c_str()) == 0;
  if (!Was && errno != ENOENT)
    Fail("cannot remove", Path);
  if (Was)
    SyncFolder(FDir);
  std::error_code Ec;
  // This runs even when no JSON was there, and its error is ignored: a leftover image does not
  // change the result.
  fs::remove_all(FDir / (Id + ".files"), Ec);
  return Was;
}

void TOutbox::MoveToFailed(const std::string& Id, const TJson& Reply) const {
  TJson J = ParseFile(FDir / (Id + ".json"));
  timespec Now{};
  ::clock_gettime(CLOCK_REALTIME, &Now);
  char Stamp[IdTimeDigits + 1];
  std::snprintf(Stamp, sizeof Stamp, "%020llu",
                static_cast<unsigned long long>(Now.tv_sec) * 1000000000ULL +
                    static_cast<unsigned long long>(Now.tv_nsec));
  J["failed"] = IdTime(Stamp);
  // The reply may hold bytes that are not UTF-8; the dump below replaces them, where the default
  // would throw and stop the move.
  J["reply"] = Reply;
  MakePrivateFolder(FailedDir());
  // The copy with its reply first; a flush that finds it after a crash finishes the move.
  WriteText(FailedDir(), Id + ".json",
            J.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  FinishMove(Id);
}

bool TOutbox::IsFailed(const std::string& Id) const {
  // This holds for a finished move too; only together with an id that still waits in the outbox
  // does it mean a move cut short.
  return IsFile(FailedDir() / (Id + ".json"));
}

void TOutbox::FinishMove(const std::string& Id) const {
  const fs::path Files = FDir / (Id + ".files");
  // The image must leave before Remove, which deletes whatever remains in the id's folder. ENOENT
  // means there was no image or an earlier try already moved it, so the method can be repeated
  // after a crash.
  if (::rename(Files.c_str(), (FailedDir() / (Id + ".files")).c_str()) == 0)
    SyncFolder(FailedDir());
  else if (errno != ENOENT)
    Fail("cannot move to the failed folder:", Files);
  Remove(Id);
}

TOutboxLock::TOutboxLock(const TOutbox& Outbox) {
  const fs::path Path = Outbox.Dir() / ".lock";
  // The lock belongs to the open descriptor, not to the file's existence, so a leftover .lock
  // blocks nobody. O_CLOEXEC keeps a program started from here from inheriting the descriptor and
  // holding the lock on.
  FFd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FFd < 0)
    Fail("cannot open the lock file", Path);
  int R;
  do
    R = ::flock(FFd, LOCK_EX | LOCK_NB);
  while (R != 0 && errno == EINTR);
  if (R != 0 && errno != EWOULDBLOCK)
    Fail("cannot lock", Path);
  // A lock held elsewhere is no error: the constructor succeeds and the caller must ask Held().
  FHeld = R == 0;
}

TOutboxLock::~TOutboxLock() {
  if (FFd >= 0)
    ::close(FFd); // lets the lock go
}

} // namespace kvcli
