// The outbox's kept notifications: any bytes in a notification's file are listed, readable or with
// the problem that makes them unreadable. A file that reads is written again the two ways the program
// writes one (the flush's rewrite of the file it read, and Keep's writer of a notification), and
// each reads back as the same notification.
#include "KvDelivery.h"
#include "KvOutboxFiles.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char Id[] = "00000001700000000000-0000abcd";

void Check(bool Condition) {
  if (!Condition)
    std::abort();
}

/// A folder of this process's own, in memory when the system has one: every keep syncs its files.
const fs::path& Root() {
  static const fs::path Path = [] {
    const fs::path Base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path P = Base / ("kv-fuzz-outbox-" + std::to_string(::getpid()));
    fs::remove_all(P);
    return P;
  }();
  // Registered once the path is made, so that it runs before the path's own destructor.
  static const bool RemovedAtExit = std::atexit([] {
                                      std::error_code Ec;
                                      fs::remove_all(Root(), Ec);
                                    }) == 0;
  (void)RemovedAtExit;
  return Path;
}

struct TFolders {
  fs::path Read = Root() / "read" / "outbox";
  fs::path Again = Root() / "again" / "outbox";
};

/// The one entry a folder with one notification lists.
kv::TOutboxEntry OnlyEntry(const fs::path& Outbox) {
  const std::vector<kv::TOutboxEntry> Entries = kv::TOutbox(Outbox).Waiting();
  Check(Entries.size() == 1 && Entries[0].Id == Id);
  return Entries[0];
}

bool SameNotification(const kv::TNotification& A, const kv::TNotification& B) {
  const auto Image = [](const std::u16string& Path) { return fs::path(Path).filename(); };
  return A.Service == B.Service && A.ApiOrigin == B.ApiOrigin && A.CAFile == B.CAFile && A.Text == B.Text &&
         A.Thumbnail == B.Thumbnail && A.Fullsize == B.Fullsize && Image(A.ImageFile) == Image(B.ImageFile) &&
         A.StickerPackageId == B.StickerPackageId && A.StickerId == B.StickerId && A.To == B.To &&
         A.RetryKey == B.RetryKey && A.RetryKeyMade == B.RetryKeyMade && A.MayHaveArrived == B.MayHaveArrived;
}

/// The image copy a notification names lies in its own files folder of Outbox, or it names none.
void CheckImagePlace(const kv::TNotification& N, const fs::path& Outbox) {
  if (!N.ImageFile.empty())
    Check(fs::path(N.ImageFile).parent_path() == Outbox / (std::string(Id) + ".files"));
}

/// The flush's way: the file it read, written back as it stands.
void CheckRewrite(const TFolders& F, const kv::TOutboxEntry& First) {
  const kv::TOutboxFiles Again(F.Again);
  Again.MakeFolder();
  Again.Rewrite(Id, kv::TOutboxFiles(F.Read).Read(F.Read / (std::string(Id) + ".json")));
  const kv::TOutboxEntry Second = OnlyEntry(F.Again);
  Check(Second.Problem.empty());
  Check(SameNotification(First.Notification, Second.Notification));
  CheckImagePlace(Second.Notification, F.Again);
  Check(Second.Queued == First.Queued && Second.SetAsideAt == First.SetAsideAt &&
        Second.StatusCode == First.StatusCode && Second.Reason == First.Reason);
  fs::remove_all(F.Again);
}

/// Keep's way: the notification written as a new file, its image copied in when there is one.
void CheckWrite(const TFolders& F, const kv::TOutboxEntry& First) {
  kv::TNotification N = First.Notification;
  // The image copy the file names, made so that the writer has a file to copy in.
  bool HasImage = false;
  if (!N.ImageFile.empty()) {
    std::ofstream(fs::path(N.ImageFile), std::ios::binary) << "image";
    HasImage = fs::is_regular_file(fs::path(N.ImageFile));
  }
  const kv::TOutboxFiles Again(F.Again);
  Again.MakeFolder();
  Again.Write(Id, N);
  const kv::TOutboxEntry Second = OnlyEntry(F.Again);
  Check(Second.Problem.empty());
  if (!HasImage)
    N.ImageFile.clear(); // a missing image file is left out, as a send leaves it out
  Check(SameNotification(N, Second.Notification));
  CheckImagePlace(Second.Notification, F.Again);
  if (HasImage)
    Check(fs::is_regular_file(fs::path(Second.Notification.ImageFile)));
  fs::remove_all(F.Again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const TFolders F;
  fs::remove_all(Root());
  fs::create_directories(F.Read / (std::string(Id) + ".files"));
  ::chmod(F.Read.c_str(), 0700);
  std::ofstream(F.Read / (std::string(Id) + ".json"), std::ios::binary)
      .write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));

  const kv::TOutboxEntry First = OnlyEntry(F.Read);
  if (!First.Problem.empty()) {
    // Unreadable: nothing but its id, its time and why.
    Check(First.Notification.Text.empty() && First.Notification.To.empty() && First.Reason.empty());
    return 0;
  }
  CheckImagePlace(First.Notification, F.Read);
  CheckRewrite(F, First);
  CheckWrite(F, First);
  return 0;
}
