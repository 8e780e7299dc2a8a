/*
 * Keeps each notification as a JSON file named by its id, with a folder beside it when an image
 * has to be copied. Writes go through a temporary file that is synced and renamed, so a reader
 * finds the old content or the new, not a half. Ids start with a zero-padded time, which makes
 * sorted names the sending order. A refused notification moves to the failed folder and can be put
 * back; in both moves the new JSON is written before the old one goes, so an interruption leaves
 * two copies rather than none. The methods take no lock themselves: flushing, dropping and
 * requeueing callers hold a TOutboxLock around them.
 */
#include "KvOutboxFiles.h"

#include "KV_LineMessaging.h"
#include "KvNumbers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

namespace kv {

namespace fs = std::filesystem;

namespace {

// TOutbox::IsId and the format strings in NewId and Now spell out the same widths: change them
// together, or new ids are no longer recognised.
constexpr size_t IdTimeDigits = 20;
constexpr size_t IdRandomDigits = 8;

/// "cannot write to the outbox /x/outbox (/x/outbox/.1.json.tmp): No space left on device"
[[noreturn]] void Fail(const std::string& What, const fs::path& Outbox, const fs::path& Path,
                       int Error = errno) {
  // Error defaults to errno as it is at the call, so nothing that may change errno can stand
  // between the failed system call and Fail.
  std::string Text = What + " the outbox " + Outbox.string();
  if (Path != Outbox)
    Text += " (" + Path.string() + ")";
  throw TOutboxError(Utf8ToUtf16(Text + ": " + std::strerror(Error)));
}

/// A file descriptor closed when it goes out of scope.
class TFd {
public:
  // Takes the result of open as it is: a negative one is held but not closed, and the caller
  // checks Get().
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0)
      ::close(FFd);
  }
  // A copy would close the same number twice, the second time perhaps a descriptor opened since.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

private:
  int FFd;
};

void WriteAll(int Fd, const char* Data, size_t Size, const fs::path& Outbox, const fs::path& Path) {
  // write may take fewer bytes than it was given, so Data and Size move on by what was taken until
  // nothing is left.
  while (Size > 0) {
    const ssize_t N = ::write(Fd, Data, Size);
    if (N < 0 && errno == EINTR)
      continue;
    // A write of zero bytes counts as a failure too; going on would loop without progress.
    if (N <= 0)
      Fail("cannot write to", Outbox, Path);
    Data += N;
    Size -= static_cast<size_t>(N);
  }
}

/// Copies the image file From into To; a failure to read names the image, one to write the outbox.
void CopyInto(int To, const fs::path& From, const fs::path& Outbox, const fs::path& Copy) {
  const TFd In(::open(From.c_str(), O_RDONLY | O_CLOEXEC));
  if (In.Get() < 0)
    throw TOutboxError(
        Utf8ToUtf16("cannot read the image file " + From.string() + ": " + std::strerror(errno)));
  char Buffer[65536];
  for (;;) {
    const ssize_t N = ::read(In.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      throw TOutboxError(
          Utf8ToUtf16("cannot read the image file " + From.string() + ": " + std::strerror(errno)));
    if (N == 0)
      return;
    WriteAll(To, Buffer, static_cast<size_t>(N), Outbox, Copy);
  }
}

/// Makes Folder with mode 0700 when missing; true when it was made here.
bool MakeOneFolder(const fs::path& Folder, const fs::path& Outbox) {
  // Tries to make it first and asks afterwards, so another process making the same folder in
  // between does no harm.
  if (::mkdir(Folder.c_str(), 0700) == 0)
    return true;
  if (errno != EEXIST)
    Fail("cannot make a folder for", Outbox, Folder);
  // EEXIST also comes for a plain file of that name. stat follows links, so a link to a folder is
  // accepted.
  struct stat St {};
  // ENOTDIR is passed explicitly because errno says nothing useful when stat worked but found
  // something other than a folder.
  if (::stat(Folder.c_str(), &St) != 0 || !S_ISDIR(St.st_mode))
    Fail("cannot use", Outbox, Folder, ENOTDIR);
  return false;
}

std::string ReadText(const fs::path& Path) {
  const TFd Fd(::open(Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (Fd.Get() < 0)
    throw TOutboxError(Utf8ToUtf16("cannot read " + Path.string() + ": " + std::strerror(errno)));
  std::string Text;
  char Buffer[16384];
  for (;;) {
    const ssize_t N = ::read(Fd.Get(), Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR)
      continue;
    if (N < 0)
      throw TOutboxError(Utf8ToUtf16("cannot read " + Path.string() + ": " + std::strerror(errno)));
    if (N == 0)
      return Text;
    Text.append(Buffer, static_cast<size_t>(N));
  }
}

/// A regular file at Path (links followed): a missing image file is left out, as the component does.
bool IsFile(const fs::path& Path) {
  struct stat St {};
  return ::stat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

std::string Text8(const std::u16string& S) {
  return Utf16ToUtf8(S);
}

// FromJson accepts just these two words and Requeue compares with "messaging", so a changed word
// would make files already kept unreadable.
std::string ServiceName(TDeliveryService S) {
  return S == TDeliveryService::Messaging ? "messaging" : "notify";
}

/// "to" is one recipient in files of the first form, a list of them now.
std::vector<std::u16string> Recipients(const TKeptJson& J) {
  std::vector<std::u16string> To;
  const auto It = J.find("to");
  if (It == J.end())
    return To;
  // An empty string gives no recipient at all, not one with an empty name.
  if (It->is_string()) {
    if (!It->get<std::string>().empty())
      To.push_back(Utf8ToUtf16(It->get<std::string>()));
    return To;
  }
  // An element that is not a string raises, which makes the whole file unreadable rather than
  // dropping one recipient.
  for (const auto& One : *It)
    To.push_back(Utf8ToUtf16(One.get<std::string>()));
  return To;
}

int64_t SecondsNow() {
  return static_cast<int64_t>(std::time(nullptr));
}

/// The whole number J holds under Key, Default without one. A number of another kind, or one past
/// T's range, makes the file unreadable rather than a notification with another sticker or time.
template <class T> T WholeNumber(const TKeptJson& J, const char* Key, T Default) {
  // Only a missing key gives Default; a key that holds null is present and is refused below.
  const auto It = J.find(Key);
  if (It == J.end())
    return Default;
  // The parser stores non-negative numbers as unsigned and negative ones as signed, so each is
  // compared in its own type and none wraps. For an int, 3000000000 is above 2147483647 and
  // refused; 1.0 is a floating-point number and refused as well.
  const bool Fits = It->is_number_unsigned() ? It->get<uint64_t>() <= uint64_t(std::numeric_limits<T>::max())
                    : It->is_number_integer()
                        ? It->get<int64_t>() >= int64_t(std::numeric_limits<T>::min()) &&
                              It->get<int64_t>() <= int64_t(std::numeric_limits<T>::max())
                        : false;
  if (!Fits)
    throw TOutboxError(Utf8ToUtf16("\"" + std::string(Key) + "\" is not a whole number from " +
                                   std::to_string(std::numeric_limits<T>::min()) + " to " +
                                   std::to_string(std::numeric_limits<T>::max())));
  return It->is_number_unsigned() ? static_cast<T>(It->get<uint64_t>()) : static_cast<T>(It->get<int64_t>());
}

/// How deep the values of a kept file may nest: a reply's header lines are three levels down. Deeper
/// ones come from an edited or broken file, and writing such a value back would recurse as deep.
constexpr int MaxKeptDepth = 16;

} // namespace

namespace outboxfiles {

void SyncFolder(const fs::path& Folder, const fs::path& Outbox) {
  // Syncing a file does not make its name durable: a rename or removal survives a crash of the
  // machine only once the folder that holds the name is synced.
  const TFd Fd(::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (Fd.Get() < 0 || ::fsync(Fd.Get()) != 0)
    Fail("cannot sync", Outbox, Folder);
}

void WriteAtomically(const fs::path& Folder, const std::string& Name, const std::function<void(int)>& Fill,
                     const fs::path& Outbox) {
  // In the same folder, since rename cannot cross file systems. The leading dot and the .tmp
  // ending keep it out of Ids and let RemoveLeftovers find it after a kill.
  const fs::path Temp = Folder / ("." + Name + ".tmp");
  const fs::path Final = Folder / Name;
  try {
    {
      // O_TRUNC empties what an interrupted write left under this name; O_NOFOLLOW makes the open
      // fail on a symbolic link instead of writing through it.
      const TFd Fd(::open(Temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (Fd.Get() < 0)
        Fail("cannot write to", Outbox, Temp);
      // The mode given to open counts only for a new file and is cut by the umask; a left-over
      // temporary file would keep its old mode.
      if (::fchmod(Fd.Get(), 0600) != 0)
        Fail("cannot set the mode of a file in", Outbox, Temp);
      Fill(Fd.Get());
      // Must come before the rename: otherwise a crash could leave the final name on a file whose
      // content had not reached the disk.
      if (::fsync(Fd.Get()) != 0)
        Fail("cannot sync a file in", Outbox, Temp);
    }
    // Replaces an existing file of that name in one step, which is what lets Rewrite update a
    // notification in place.
    if (::rename(Temp.c_str(), Final.c_str()) != 0)
      Fail("cannot rename a file into place in", Outbox, Final);
  } catch (...) {
    ::unlink(Temp.c_str());
    throw;
  }
  SyncFolder(Folder, Outbox);
}

// Makes the missing folders from the top down: for /a/b it tries /a, then /a/b. The check for
// other users' access looks at the last folder alone.
void MakePrivateFolder(const fs::path& Folder) {
  fs::path Prefix;
  for (const auto& Part : Folder) {
    Prefix /= Part;
    // The root is not made, and the empty part that a trailing slash yields is passed over.
    if (Prefix != Prefix.root_path() && !Part.empty())
      MakeOneFolder(Prefix, Folder);
  }
  struct stat St {};
  if (::stat(Folder.c_str(), &St) != 0)
    Fail("cannot examine", Folder, Folder);
  // Any bit for group or others refuses the folder: 0755 & 077 is 055, while 0700 gives 0. The
  // mode of an existing folder is not changed here, only reported.
  if ((St.st_mode & 077) != 0) {
    char Mode[8];
    std::snprintf(Mode, sizeof Mode, "%04o", static_cast<unsigned>(St.st_mode & 07777));
    throw TOutboxError(Utf8ToUtf16("the folder " + Folder.string() + " is open to other users (mode " + Mode +
                                   "): use a folder of your own with mode 0700"));
  }
}

} // namespace outboxfiles

using outboxfiles::WriteAtomically;

// The image goes in by name alone, not by path, so the JSON stays right when its folder moves to
// the failed folder and back. FromJson is the reverse: a field added here has to be read there.
TKeptJson ToJson(const std::string& Id, const TNotification& N, const std::string& ImageName) {
  TKeptJson J = {{"format", 1},
                 {"id", Id},
                 {"queued", TOutboxFiles::IdTime(Id)},
                 {"service", ServiceName(N.Service)},
                 {"api_origin", Text8(N.ApiOrigin)},
                 {"ca_file", Text8(N.CAFile)},
                 {"text", Text8(N.Text)},
                 {"thumbnail", Text8(N.Thumbnail)},
                 {"fullsize", Text8(N.Fullsize)},
                 {"image_file", ImageName},
                 {"sticker_package_id", N.StickerPackageId},
                 {"sticker_id", N.StickerId}};
  if (N.Service == TDeliveryService::Messaging) {
    // One recipient stays a plain string, as the first form of the file had it; an empty one would
    // read back as none.
    TKeptJson To = TKeptJson::array();
    for (const auto& One : N.To)
      To.push_back(Text8(One));
    J["to"] = To.size() == 1 && !N.To[0].empty() ? To[0] : std::move(To);
    J["retry_key"] = Text8(N.RetryKey);
    J["retry_key_made"] = N.RetryKeyMade;
    J["may_have_arrived"] = N.MayHaveArrived;
  }
  return J;
}

// Fields read with at() are required and raise when missing; those read with value() have a
// default. Both callers of Entry catch the exception and show the file as unreadable.
TNotification FromJson(const TKeptJson& J, const fs::path& FilesFolder) {
  TNotification N;
  const std::string Service = J.at("service").get<std::string>();
  // A word not known here is refused, as a guess could send the text to the other service.
  if (Service != "notify" && Service != "messaging")
    throw TOutboxError(Utf8ToUtf16("unknown service '" + Service + "'"));
  N.Service = Service == "notify" ? TDeliveryService::Notify : TDeliveryService::Messaging;
  N.ApiOrigin = Utf8ToUtf16(J.at("api_origin").get<std::string>());
  N.CAFile = Utf8ToUtf16(J.value("ca_file", ""));
  N.Text = Utf8ToUtf16(J.at("text").get<std::string>());
  N.Thumbnail = Utf8ToUtf16(J.value("thumbnail", ""));
  N.Fullsize = Utf8ToUtf16(J.value("fullsize", ""));
  // Only the last part of the stored name is used: "a/b.png" becomes b.png inside FilesFolder,
  // whatever folder an edited file names.
  if (const std::string Image = J.value("image_file", ""); !Image.empty())
    N.ImageFile = Utf8ToUtf16((FilesFolder / fs::path(Image).filename()).string());
  N.StickerPackageId = WholeNumber(J, "sticker_package_id", 0);
  N.StickerId = WholeNumber(J, "sticker_id", 0);
  if (N.Service != TDeliveryService::Messaging)
    return N; // recipients and retry keys belong to a push: a notify notification has none
  N.To = Recipients(J);
  // Without a stored key this stays empty, and the flush makes one and writes it down before
  // sending.
  N.RetryKey = Utf8ToUtf16(J.value("retry_key", ""));
  N.RetryKeyMade = WholeNumber(J, "retry_key_made", int64_t{0});
  // A push kept before this was recorded may have reached the service: assume it did.
  N.MayHaveArrived = J.value("may_have_arrived", true);
  return N;
}

TOutboxFiles::TOutboxFiles(fs::path Dir) : FDir(std::move(Dir)) {
  if (FDir.has_parent_path() && !FDir.has_filename())
    FDir = FDir.parent_path(); // "outbox/" names the same folder as "outbox"
}

// Padding to 20 digits makes text order the same as time order; the random part tells apart ids
// made in the same nanosecond.
std::string TOutboxFiles::NewId() {
  timespec Now{};
  ::clock_gettime(CLOCK_REALTIME, &Now);
  // Multiplied as unsigned 64-bit: the result has at most 20 digits, the width printed below, and
  // the seconds would have to pass 18446744073 to overflow.
  const unsigned long long Nanoseconds = static_cast<unsigned long long>(Now.tv_sec) * 1000000000ULL +
                                         static_cast<unsigned long long>(Now.tv_nsec);
  uint32_t Random = 0;
  if (::getrandom(&Random, sizeof Random, 0) != static_cast<ssize_t>(sizeof Random))
    throw TOutboxError(u"no random numbers for the notification's id");
  // Two more than the digits: the dash and the terminating zero.
  char Id[IdTimeDigits + IdRandomDigits + 2];
  std::snprintf(Id, sizeof Id, "%020llu-%08x", Nanoseconds, static_cast<unsigned>(Random));
  return Id;
}

/// The second an id was made, from its nanosecond digits.
static long long IdSeconds(const std::string& Id) {
  // Digits past the 64-bit range, which IsId lets through, give no value and count as second 0, so
  // the time reads 1970 instead of raising.
  const auto Nanoseconds =
      kv::ParseWholeNumber<unsigned long long>(std::string_view(Id).substr(0, IdTimeDigits), 0, ~0ULL);
  return static_cast<long long>(Nanoseconds.value_or(0) / 1000000000ULL);
}

// For 01700000000000000000-0a1b2c3d the first 20 digits are 1700000000 seconds, giving
// 2023-11-14T22:13:20Z.
std::string TOutboxFiles::IdTime(const std::string& Id) {
  const time_t Seconds = static_cast<time_t>(IdSeconds(Id));
  tm Utc{};
  ::gmtime_r(&Seconds, &Utc);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y-%m-%dT%H:%M:%SZ", &Utc);
  return Text;
}

std::string TOutboxFiles::Now() {
  char Stamp[IdTimeDigits + 1];
  // Builds the time part of an id from whole seconds so that IdTime does the formatting; it reads
  // no further than these 20 digits.
  std::snprintf(Stamp, sizeof Stamp, "%020llu",
                static_cast<unsigned long long>(SecondsNow()) * 1000000000ULL);
  return IdTime(Stamp);
}

void TOutboxFiles::MakeFolder() const {
  outboxfiles::MakePrivateFolder(FDir);
}

// The image copy comes first and the JSON last, because Ids sees only the JSON: a kill in between
// leaves an image folder without a notification, which RemoveLeftovers clears later.
void TOutboxFiles::Write(const std::string& Id, const TNotification& N) const {
  std::string ImageName;
  const std::string Image = Utf16ToUtf8(N.ImageFile);
  // When the image is not a regular file, ImageName stays empty and the notification is kept
  // without an image.
  if (!Image.empty() && IsFile(Image)) {
    // Its own name goes with the upload, so the copy keeps it, in a folder of its own.
    const fs::path Files = FilesPath(Id);
    MakeOneFolder(Files, FDir);
    ImageName = fs::path(Image).filename().string();
    try {
      WriteAtomically(
          Files, ImageName, [&](int Fd) { CopyInto(Fd, Image, FDir, Files / ImageName); }, FDir);
    } catch (...) {
      std::error_code Ec;
      fs::remove_all(Files, Ec);
      throw;
    }
  }
  std::string Text;
  try {
    // This dump is strict: text that is not valid UTF-8 raises, so the caller learns of it while
    // the notification is still in hand.
    Text = ToJson(Id, N, ImageName).dump(2) + "\n";
  } catch (const nlohmann::json::exception& E) {
    // No JSON has been written yet; the call is for the image folder, which Remove deletes even
    // when it finds no JSON.
    Remove(Id);
    throw TOutboxError(Utf8ToUtf16(std::string("the notification cannot be kept: ") + E.what()));
  }
  try {
    WriteText(Id, Text);
  } catch (...) {
    std::error_code Ec;
    fs::remove_all(FilesPath(Id), Ec);
    throw;
  }
}

void TOutboxFiles::WriteText(const std::string& Id, const std::string& Text) const {
  WriteAtomically(
      FDir, Id + ".json", [&](int Fd) { WriteAll(Fd, Text.data(), Text.size(), FDir, JsonPath(Id)); }, FDir);
}

// J is the whole document as read, so keys that FromJson does not know survive the update. Bytes
// that are not valid UTF-8 are replaced here, as raising would break off a flush halfway.
void TOutboxFiles::Rewrite(const std::string& Id, const TKeptJson& J) const {
  WriteText(Id, J.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

std::vector<std::string> TOutboxFiles::Ids(const fs::path& Folder) const {
  std::vector<std::string> Ids;
  std::error_code Ec;
  // The error_code forms keep the iterator from throwing; an error ends the loop and is judged
  // below.
  for (fs::directory_iterator It(Folder, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::path& P = It->path();
    if (P.extension() == ".json" && TOutbox::IsId(P.stem().string()))
      Ids.push_back(P.stem().string());
  }
  // A missing folder lists as empty: the failed folder, for one, is not made until something is
  // set aside.
  if (Ec && Ec != std::errc::no_such_file_or_directory)
    throw TOutboxError(Utf8ToUtf16("cannot list the outbox " + Folder.string() + ": " + Ec.message()));
  // Directory order is arbitrary; with fixed-width times, sorting the names puts the oldest first.
  std::sort(Ids.begin(), Ids.end());
  return Ids;
}

TKeptJson TOutboxFiles::Read(const fs::path& Path) const {
  const auto NotKept = [&Path](const std::string& Why) {
    return TOutboxError(Utf8ToUtf16("the file " + Path.string() + " is not a kept notification: " + Why));
  };
  // Called by the parser as it goes, so a file nested too deeply is given up early. The
  // TOutboxError thrown here is not a JSON exception and passes the catch below unchanged.
  const auto NotTooDeep = [&NotKept](int Depth, nlohmann::json::parse_event_t, TKeptJson&) {
    if (Depth > MaxKeptDepth)
      throw NotKept("values nested more than " + std::to_string(MaxKeptDepth) + " deep");
    return true;
  };
  const std::string Text = ReadText(Path);
  try {
    TKeptJson J = TKeptJson::parse(Text, NotTooDeep);
    // Valid JSON such as a list is refused here, because the lookups by key in Entry and FromJson
    // need an object.
    if (!J.is_object())
      throw NotKept("not an object");
    return J;
  } catch (const nlohmann::json::exception& E) {
    throw NotKept(E.what());
  }
}

TOutboxEntry TOutboxFiles::Entry(const std::string& Id, const TKeptJson& J, const fs::path& Files) const {
  TOutboxEntry E;
  E.Id = Id;
  E.Queued = J.value("queued", IdTime(Id));
  E.Notification = FromJson(J, Files);
  // Without a recorded time the key is taken to be as old as the id, so the flush's age check has
  // something to measure.
  if (E.Notification.RetryKeyMade == 0)
    E.Notification.RetryKeyMade = static_cast<int64_t>(IdSeconds(Id));
  E.SetAsideAt = J.value("failed", "");
  // SetAside stores null as the reply when there was none, and a waiting file has no such key;
  // both skip this block.
  if (const auto Reply = J.find("reply"); Reply != J.end() && Reply->is_object()) {
    // Status 400 with the text "Bad Request" gives "400 Bad Request"; status 0 gives the text
    // alone.
    E.StatusCode = WholeNumber(*Reply, "status", 0);
    const std::string Text = Reply->value("status_text", "");
    E.Reason =
        Utf8ToUtf16(E.StatusCode ? std::to_string(E.StatusCode) + (Text.empty() ? "" : " " + Text) : Text);
  }
  // A recorded reason replaces the one put together from the reply.
  if (const std::string Reason = J.value("reason", ""); !Reason.empty())
    E.Reason = Utf8ToUtf16(Reason);
  return E;
}

// The JSON goes before the image folder: a kill in between leaves an orphan folder, not a
// notification that has lost its image. With Sync false the caller has to call SyncFolder itself,
// as the flush does for several removals at once.
bool TOutboxFiles::Remove(const std::string& Id, bool Sync) const {
  const fs::path Path = JsonPath(Id);
  const bool Was = ::unlink(Path.c_str()) == 0;
  // An absent file is no error and just makes the result false.
  if (!Was && errno != ENOENT)
    Fail("cannot remove a notification from", FDir, Path);
  if (Was && Sync)
    SyncFolder();
  // A failure to delete the image copy is ignored: without its JSON the folder is an orphan that
  // RemoveLeftovers tries again.
  std::error_code Ec;
  fs::remove_all(FilesPath(Id), Ec);
  return Was;
}

// J is taken by value, so the three keys added here do not show up in the caller's document.
void TOutboxFiles::SetAside(const std::string& Id, TKeptJson J, const TKeptJson& Reply,
                            const std::u16string& Reason) const {
  J["failed"] = Now();
  J["reply"] = Reply;
  J["reason"] = Utf16ToUtf8(Reason);
  const fs::path Failed = FailedDir();
  outboxfiles::MakePrivateFolder(Failed);
  // The copy with its reply first; a kill before the notification's own file goes leaves it in both
  // places, and the next flush sends it again rather than lose it.
  WriteAtomically(
      Failed, Id + ".json",
      [&](int Fd) {
        const std::string Text = J.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        WriteAll(Fd, Text.data(), Text.size(), FDir, Failed / (Id + ".json"));
      },
      FDir);
  const fs::path Files = FilesPath(Id);
  // ENOENT is the ordinary case of a notification without an image; any other error stops before
  // the original JSON is removed.
  if (::rename(Files.c_str(), (Failed / (Id + ".files")).c_str()) == 0)
    outboxfiles::SyncFolder(Failed, FDir);
  else if (errno != ENOENT)
    Fail("cannot move an image copy out of", FDir, Files);
  // The image folder has already moved, so what is left to remove is the waiting JSON.
  Remove(Id);
}

void TOutboxFiles::SyncFolder() const {
  outboxfiles::SyncFolder(FDir, FDir);
}

bool TOutboxFiles::Requeue(const std::string& Id) const {
  const fs::path Kept = FailedDir() / (Id + ".json");
  if (!IsFile(Kept))
    return false;
  // Read before anything moves: an unreadable file raises and stays set aside as it was.
  TKeptJson J = Read(Kept);
  // Without these keys the entry lists as waiting again, with no failure time, status or reason.
  for (const char* Key : {"failed", "reply", "reason"})
    J.erase(Key);
  if (J.value("service", "") == "messaging") {
    // The old key may be forgotten by the service, or remembered with a refusal: a new one.
    J["retry_key"] = Utf16ToUtf8(NewRetryKey());
    J["retry_key_made"] = SecondsNow();
    J["may_have_arrived"] = false;
  }
  MakeFolder();
  const fs::path Files = FailedDir() / (Id + ".files");
  // The image returns before the JSON, so a waiting notification does not name an image still in
  // the failed folder. ENOENT covers one without an image, and a repeated call after an
  // interruption that came once the image had moved.
  if (::rename(Files.c_str(), FilesPath(Id).c_str()) == 0)
    SyncFolder();
  else if (errno != ENOENT)
    Fail("cannot move an image copy back into", FDir, Files);
  Rewrite(Id, J);
  // Only now, with the waiting copy written and synced, may the set-aside one go; a kill just
  // before this leaves the notification in both folders.
  if (::unlink(Kept.c_str()) != 0)
    Fail("cannot remove the set-aside copy of a notification of", FDir, Kept);
  outboxfiles::SyncFolder(FailedDir(), FDir);
  return true;
}

void TOutboxFiles::RemoveLeftovers(std::chrono::seconds Age) const {
  const auto Before = fs::file_time_type::clock::now() - Age;
  std::error_code Ec;
  // Collected first and deleted after the loop, so the folder does not change while it is being
  // listed.
  std::vector<fs::path> Gone;
  for (fs::directory_iterator It(FDir, Ec), End; !Ec && It != End; It.increment(Ec)) {
    const fs::path& P = It->path();
    const std::string Name = P.filename().string();
    // An image folder whose JSON is gone or not yet written; the second is why the age matters, as
    // Keep works without the lock.
    const bool Orphan = P.extension() == ".files" && TOutbox::IsId(P.stem().string()) &&
                        !fs::exists(JsonPath(P.stem().string()));
    const bool Temporary = Name.starts_with(".") && Name.ends_with(".tmp");
    std::error_code TimeEc;
    // On an error last_write_time returns the earliest time there is, which would pass as old;
    // TimeEc keeps such a path from being deleted.
    if ((Orphan || Temporary) && fs::last_write_time(P, TimeEc) < Before && !TimeEc)
      Gone.push_back(P);
  }
  for (const auto& P : Gone)
    fs::remove_all(P, Ec);
}

// The folder has to exist already. An flock belongs to the opened file, so a second TOutboxLock in
// the same process is refused just like one in another process.
TOutboxLock::TOutboxLock(const TOutboxFiles& Files) {
  const fs::path Path = Files.Dir() / ".lock";
  FFd = ::open(Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (FFd < 0)
    Fail("cannot open the lock file of", Files.Dir(), Path);
  int R;
  // LOCK_NB returns at once instead of waiting for a flush that may take long; only an interrupted
  // call is repeated.
  do
    R = ::flock(FFd, LOCK_EX | LOCK_NB);
  while (R != 0 && errno == EINTR);
  // EWOULDBLOCK means someone else holds the lock. That is no error here: Held() turns false, and
  // the caller raises TOutboxBusy or ends its flush as busy.
  if (R != 0 && errno != EWOULDBLOCK)
    Fail("cannot lock", Files.Dir(), Path);
  FHeld = R == 0;
}

// The lock file itself stays for the next user. The system also closes the descriptor when a
// process dies, so a killed flush leaves no lock behind.
TOutboxLock::~TOutboxLock() {
  if (FFd >= 0)
    ::close(FFd); // lets the lock go
}

} // namespace kv
