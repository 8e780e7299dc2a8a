// Makes the seeds of fuzz_outboxfile with the outbox's own writers: a notification of each service as
// TOutbox::Keep keeps it, and one set aside with the reply it got, as a flush sets it aside.
// usage: kv_outbox_seeds FOLDER   (writes FOLDER/notify, FOLDER/push, FOLDER/multicast, FOLDER/set-aside)
#include "KvCourier.h"
#include "KvDelivery.h"
#include "KvOutboxFiles.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string rather than an error.
std::string FileText(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

// The temporary stream is flushed and closed when the statement ends. The folder of To must exist
// beforehand, since opening a stream creates a file but no folder.
void Copy(const fs::path& From, const fs::path& To) {
  std::ofstream(To, std::ios::binary) << FileText(From);
}

} // namespace

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::cerr << "usage: kv_outbox_seeds FOLDER\n";
    return 64;
  }
  const fs::path Out = Argv[1];
  // The process id in the name keeps runs going on at the same time out of each other's folder.
  const fs::path Work = fs::temp_directory_path() / ("kv-outbox-seeds-" + std::to_string(::getpid()));
  const kv::TOutbox Outbox(Work / "outbox");
  fs::create_directories(Work);
  // These eight bytes are the PNG signature alone, with no image data after it.
  std::ofstream(Work / "photo.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";

  kv::TNotification Notify;
  Notify.Text = u"The backup ended: 3 files, 12 MB \u2713";
  Notify.ImageFile = (Work / "photo.png").u16string();
  Notify.StickerPackageId = 446;
  Notify.StickerId = 1988;
  // Keep returns the name without its extension, so ".json" is added to find the file it wrote.
  Copy(Outbox.Dir() / (Outbox.Keep(Notify) + ".json"), Out / "notify");

  kv::TNotification Push;
  Push.Service = kv::TDeliveryService::Messaging;
  Push.ApiOrigin = u"https://api.line.me";
  Push.Text = u"Server room: 31 \u00b0C\nfans at full speed";
  Push.Thumbnail = u"https://example.com/t.jpg";
  Push.Fullsize = u"https://example.com/f.jpg";
  Push.To = {u"U4af4980629a0b1c2d3e4f5a6b7c8d9e0"};
  Copy(Outbox.Dir() / (Outbox.Keep(Push) + ".json"), Out / "push");

  // Push is reused: its text, picture addresses and origin stay as in the push seed, and only the
  // recipients and the flag change.
  Push.To = {u"U4af4980629a0b1c2d3e4f5a6b7c8d9e0", u"U5bf5091730b1c2d3e4f5a6b7c8d9e0f1"};
  Push.MayHaveArrived = true;
  // The name is held because the same notification is set aside below and looked up again in
  // FailedDir.
  const std::string Multicast = Outbox.Keep(Push);
  Copy(Outbox.Dir() / (Multicast + ".json"), Out / "multicast");

  kv::TAttempt Refused;
  Refused.StatusCode = 400;
  Refused.StatusText = u"Bad Request";
  Refused.Header.Add(u"X-Line-Request-Id=123e4567-e89b-12d3-a456-426614174000");
  Refused.Content.Add(
      u"{\"message\":\"The request body has 1 error(s)\",\"details\":[{\"message\":\"May not be "
      u"empty\",\"property\":\"messages[0].text\"}]}");
  const kv::TOutboxFiles Files(Outbox.Dir());
  Files.SetAside(Multicast, Files.Read(Files.JsonPath(Multicast)), kv::ReplyJson(Refused),
                 u"400 Bad Request: The request body has 1 error(s)");
  Copy(Files.FailedDir() / (Multicast + ".json"), Out / "set-aside");
  // This comes last because each Copy above reads from below this folder.
  fs::remove_all(Work);
  return 0;
}
