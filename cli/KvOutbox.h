// The outbox of kvnotify: notifications that wait for a later `kvnotify flush`, one file each.
//
// <outbox>/<id>.json holds every parameter of one notification but the token; an image file is
// copied into <outbox>/<id>.files/ under its own name, since the original may change or vanish.
// Files are written whole under a hidden temporary name, synced, renamed into place and the folder
// synced, so a crash leaves either the old state or the new one. Ids sort by the time they were
// made. A notification that failed for good moves to the folder `failed` beside the outbox, with
// the reply it got.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kvcli {

/// The outbox itself failed: a folder or file that cannot be made, read, written or moved.
struct TOutboxError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// One notification as kept: every parameter of the send but the token.
struct TNotification {
  std::string Service; ///< "notify" (kvnotify send) or "messaging" (kvnotify push)
  std::string ApiOrigin;
  std::string CAFile; ///< an absolute path, or empty for the system's authorities
  std::string Text;
  std::string Thumbnail;
  std::string Fullsize;
  std::string ImageFile; ///< given to Add: the original; read back: the copy in the outbox
  int StickerPackageId = 0;
  int StickerId = 0;
  std::string To;       ///< the recipient (messaging)
  std::string RetryKey; ///< X-Line-Retry-Key of every attempt (messaging)
};

/// A notification read back from the outbox.
struct TOutboxEntry {
  std::string Id;
  std::string Queued; ///< when it was kept, UTC: "2025-01-02T03:04:05Z"
  TNotification Notification;
};

class TOutbox {
public:
  explicit TOutbox(std::filesystem::path Dir);

  /// $XDG_STATE_HOME/kvnotify/outbox, else ~/.local/state/kvnotify/outbox.
  static std::filesystem::path DefaultDir();
  /// True for the form of an id: 20 digits of nanoseconds, "-", 8 hexadecimal digits.
  static bool IsId(std::string_view S);

  const std::filesystem::path& Dir() const { return FDir; }
  /// The folder `failed` beside the outbox.
  std::filesystem::path FailedDir() const;

  /// Keeps N (its image file copied in when there is one) and gives its id; makes the folder first.
  /// Raises TOutboxError.
  std::string Add(const TNotification& N) const;
  /// The ids of what waits, oldest first; none when there is no outbox folder.
  std::vector<std::string> Ids() const;
  /// Raises TOutboxError when the file is missing or unreadable.
  TOutboxEntry Load(const std::string& Id) const;
  /// Removes a notification and its files; false when it was not there.
  bool Remove(const std::string& Id) const;
  /// Moves a notification to FailedDir() with Reply added to its file.
  void MoveToFailed(const std::string& Id, const nlohmann::ordered_json& Reply) const;
  /// True when an earlier move of Id to FailedDir() was cut short (its file there is complete);
  /// FinishMove then completes it.
  bool IsFailed(const std::string& Id) const;
  void FinishMove(const std::string& Id) const;

  /// Makes the outbox folder (and missing parents), mode 0700, when missing; refuses an existing one
  /// that other users can open. Raises TOutboxError.
  void MakeFolder() const;

private:
  std::filesystem::path FDir;
};

/// The outbox's lock (flock on <outbox>/.lock, exclusive), held while this object lives; the kernel
/// lets it go when the process ends, even by kill -9.
class TOutboxLock {
public:
  /// Tries once, without waiting; the outbox folder must exist. Raises TOutboxError when the lock
  /// file cannot be opened.
  explicit TOutboxLock(const TOutbox& Outbox);
  ~TOutboxLock();
  TOutboxLock(const TOutboxLock&) = delete;
  TOutboxLock& operator=(const TOutboxLock&) = delete;
  /// False when another process holds the lock.
  bool Held() const { return FHeld; }

private:
  int FFd = -1;
  bool FHeld = false;
};

} // namespace kvcli
