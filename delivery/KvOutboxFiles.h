// The outbox on disk: <outbox>/<id>.json holds one notification; its image file is copied into
// <outbox>/<id>.files/ under its own name, since the original may change or vanish. What was set
// aside sits in the folder `failed` beside the outbox, in the same form with the reply added.
//
// Files are written whole under a hidden temporary name, synced, renamed into place and the folder
// synced, so a crash leaves either the old state or the new one. Ids sort by the time they were made.
#pragma once

#include "KvDelivery.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kv {

using TKeptJson = nlohmann::ordered_json;

/// The calls that make a kept file durable, one by one; tests watch them through a system-call trace.
namespace outboxfiles {

/// Writes Folder/Name whole or not at all: Fill writes a hidden temporary file (mode 0600), which is
/// synced and renamed into place; then the folder is synced, so the new name survives a crash.
/// Messages name Outbox.
void WriteAtomically(const std::filesystem::path& Folder, const std::string& Name,
                     const std::function<void(int Fd)>& Fill, const std::filesystem::path& Outbox);
void SyncFolder(const std::filesystem::path& Folder, const std::filesystem::path& Outbox);
/// Makes Folder and its missing parents, each with mode 0700; refuses an existing Folder that other
/// users can open.
void MakePrivateFolder(const std::filesystem::path& Folder);

} // namespace outboxfiles

/// The files of one outbox and of its set-aside folder.
class TOutboxFiles {
public:
  explicit TOutboxFiles(std::filesystem::path Dir);

  const std::filesystem::path& Dir() const { return FDir; }
  std::filesystem::path FailedDir() const { return FDir.parent_path() / "failed"; }
  std::filesystem::path JsonPath(const std::string& Id) const { return FDir / (Id + ".json"); }
  std::filesystem::path FilesPath(const std::string& Id) const { return FDir / (Id + ".files"); }

  static std::string NewId();
  /// The time an id was made, UTC: "2025-01-02T03:04:05Z".
  static std::string IdTime(const std::string& Id);
  static std::string Now();

  void MakeFolder() const;
  /// Keeps N under Id, its image copied in first: until the notification's file is there, nothing waits.
  void Write(const std::string& Id, const TNotification& N) const;
  /// Writes the file of a notification that waits again (its retry key or what became of it changed).
  void Rewrite(const std::string& Id, const TKeptJson& J) const;
  /// The ids of the .json files in Folder, oldest first.
  std::vector<std::string> Ids(const std::filesystem::path& Folder) const;
  /// Raises TOutboxError naming the file when it cannot be read or is not a kept notification.
  TKeptJson Read(const std::filesystem::path& Path) const;
  TOutboxEntry Entry(const std::string& Id, const TKeptJson& J, const std::filesystem::path& Files) const;
  /// Removes a waiting notification and its files; false when it was not there. Without Sync the
  /// removal may be undone by a crash of the machine until the next SyncFolder.
  bool Remove(const std::string& Id, bool Sync = true) const;
  /// Makes the removals done so far survive a crash of the machine.
  void SyncFolder() const;
  /// Moves a waiting notification to the set-aside folder with Reply and Reason added.
  void SetAside(const std::string& Id, TKeptJson J, const TKeptJson& Reply,
                const std::u16string& Reason) const;
  /// Moves a set-aside notification back, with a new retry key for a push.
  bool Requeue(const std::string& Id) const;
  /// Removes image copies without a notification and temporary files a kill left, once they are
  /// older than Age (a send may be writing them now).
  void RemoveLeftovers(std::chrono::seconds Age) const;

private:
  void WriteText(const std::string& Id, const std::string& Text) const;

  std::filesystem::path FDir;
};

TKeptJson ToJson(const std::string& Id, const TNotification& N, const std::string& ImageName);
/// Raises TOutboxError for a notification of an unknown service or a part of the wrong type.
TNotification FromJson(const TKeptJson& J, const std::filesystem::path& FilesFolder);

/// The outbox's lock (flock on <outbox>/.lock, exclusive), held while this object lives; the kernel
/// lets it go when the process ends, even by kill -9.
class TOutboxLock {
public:
  /// Tries once, without waiting; the outbox folder must exist.
  explicit TOutboxLock(const TOutboxFiles& Files);
  ~TOutboxLock();
  TOutboxLock(const TOutboxLock&) = delete;
  TOutboxLock& operator=(const TOutboxLock&) = delete;
  bool Held() const { return FHeld; }

private:
  int FFd = -1;
  bool FHeld = false;
};

} // namespace kv
