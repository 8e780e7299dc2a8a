// The outbox's public face: keep, list, drop, put back; the flush is in KvFlush.cpp.
#include "KvDelivery.h"
#include "KvOutboxFiles.h"

#include "KV_LineMessaging.h"

#include <cstdlib>
#include <ctime>

namespace kv {

namespace fs = std::filesystem;

// OnEvent stays empty until SetOnEvent gives one; a flush gets both members by reference, so they
// must outlive it.
struct TOutbox::TImpl {
  TOutboxFiles Files;
  TDeliveryEventHandler OnEvent;
};

// Declared by hand to match the definition in KvFlush.cpp: change both signatures together, or the
// link fails.
TFlushResult FlushOutbox(const TOutboxFiles& Files, const TTokenSource& Tokens,
                         const TDeliverySettings& Settings, const TDeliveryEventHandler& OnEvent);

namespace {

/// Every notification of Folder, oldest first; one that cannot be read with its Problem.
std::vector<TOutboxEntry> ListFolder(const TOutboxFiles& Files, const fs::path& Folder) {
  std::vector<TOutboxEntry> Entries;
  for (const auto& Id : Files.Ids(Folder)) {
    // Caught for each file, so one broken file does not hide the others; its entry keeps a default
    // Notification.
    try {
      Entries.push_back(Files.Entry(Id, Files.Read(Folder / (Id + ".json")), Folder / (Id + ".files")));
    } catch (const std::exception& E) {
      TOutboxEntry Unreadable;
      Unreadable.Id = Id;
      Unreadable.Queued = TOutboxFiles::IdTime(Id);
      Unreadable.Problem = ExceptionMessage(E);
      Entries.push_back(std::move(Unreadable));
    }
  }
  return Entries;
}

/// Raises TOutboxBusy unless Lock is held.
void RequireLock(const TOutboxLock& Lock) {
  if (!Lock.Held())
    throw TOutboxBusy(u"a flush is running: try again when it has ended");
}

} // namespace

TOutbox::TOutbox(fs::path Dir) : FImpl(std::make_unique<TImpl>(TImpl{TOutboxFiles(std::move(Dir)), {}})) {}

// The destructor and the moves are defaulted here because TImpl is a complete type only from its
// definition above.
TOutbox::~TOutbox() = default;
TOutbox::TOutbox(TOutbox&&) noexcept = default;
TOutbox& TOutbox::operator=(TOutbox&&) noexcept = default;

fs::path TOutbox::DefaultDir() {
  // A relative XDG_STATE_HOME counts as unset: "state" falls through to
  // HOME/.local/state/kvnotify/outbox.
  if (const char* State = std::getenv("XDG_STATE_HOME"); State && *State == '/')
    return fs::path(State) / "kvnotify" / "outbox";
  const char* Home = std::getenv("HOME");
  if (!Home || !*Home)
    throw TOutboxError(u"neither XDG_STATE_HOME nor HOME is set: name the outbox's folder");
  return fs::path(Home) / ".local" / "state" / "kvnotify" / "outbox";
}

bool TOutbox::IsId(std::string_view S) {
  constexpr size_t TimeDigits = 20;
  // 29 characters, such as 01700000000000000000-0a1b2c3d; the form must match what
  // TOutboxFiles::NewId prints.
  if (S.size() != TimeDigits + 1 + 8 || S[TimeDigits] != '-')
    return false;
  for (size_t I = 0; I < S.size(); ++I) {
    const char C = S[I];
    const bool Digit = C >= '0' && C <= '9';
    // Decimal digits before the dash, lower-case hexadecimal after it. No slash or dot passes, so
    // an id can be joined into a path.
    if (I < TimeDigits ? !Digit : I > TimeDigits && !Digit && !(C >= 'a' && C <= 'f'))
      return false;
  }
  return true;
}

const fs::path& TOutbox::Dir() const {
  return FImpl->Files.Dir();
}

fs::path TOutbox::FailedDir() const {
  return FImpl->Files.FailedDir();
}

std::string TOutbox::Keep(const TNotification& N) const {
  TNotification Kept = N;
  if (Kept.Service == TDeliveryService::Messaging) {
    if (!IsOneRequest(Kept))
      throw TOutboxError(u"a push is kept as one request: keep one notification for each (SplitByRequest)");
    if (Kept.RetryKey.empty()) // nothing went out: the first key is ours
      Kept.RetryKey = NewRetryKey();
    // A key the caller brought without a time counts as made now, and its life is measured from
    // here.
    if (Kept.RetryKeyMade == 0)
      Kept.RetryKeyMade = static_cast<int64_t>(std::time(nullptr));
  }
  // Takes no lock: the id is new and the file appears by a rename, so a running flush either lists
  // it whole or leaves it for the next one.
  FImpl->Files.MakeFolder();
  const std::string Id = TOutboxFiles::NewId();
  FImpl->Files.Write(Id, Kept);
  return Id;
}

std::vector<TOutboxEntry> TOutbox::Waiting() const {
  return ListFolder(FImpl->Files, FImpl->Files.Dir());
}

std::vector<TOutboxEntry> TOutbox::SetAside() const {
  return ListFolder(FImpl->Files, FImpl->Files.FailedDir());
}

bool TOutbox::Drop(const std::string& Id) const {
  const TOutboxFiles& Files = FImpl->Files;
  // Checked before locking, as the lock file cannot be opened in a missing folder. A flush may
  // still send the notification before the lock is taken; Remove then returns false.
  if (!IsId(Id) || !fs::exists(Files.JsonPath(Id)))
    return false;
  const TOutboxLock Lock(Files);
  RequireLock(Lock);
  return Files.Remove(Id);
}

bool TOutbox::Requeue(const std::string& Id) const {
  const TOutboxFiles& Files = FImpl->Files;
  if (!IsId(Id) || !fs::exists(Files.FailedDir() / (Id + ".json")))
    return false;
  // The lock file lies in the outbox's own folder, so that folder has to exist before the lock is
  // tried.
  Files.MakeFolder();
  const TOutboxLock Lock(Files);
  RequireLock(Lock);
  return Files.Requeue(Id);
}

TFlushResult TOutbox::Flush(const TTokenSource& Tokens, const TDeliverySettings& Settings) {
  return FlushOutbox(FImpl->Files, Tokens, Settings, FImpl->OnEvent);
}

void TOutbox::SetOnEvent(TDeliveryEventHandler Handler) {
  FImpl->OnEvent = std::move(Handler);
}

} // namespace kv
