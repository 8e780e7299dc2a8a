// Sends a notification's parameters through the REST client to the loopback TLS server, once
// form-encoded and once as multipart, and writes what arrived so that an independent decoder
// (decode_wire.py) can check it.
//
//   kv_wire_capture OUT_DIR MESSAGE_FILE THUMBNAIL FULLSIZE PACKAGE_ID STICKER_ID IMAGE_FILE
//
// MESSAGE_FILE holds the message as UTF-8. Writes OUT_DIR/{form,multipart}.{type,body}.
#include "KV_SysUtils.h"
#include "KvRest.h"
#include "KvTestRest.h"
#include "KvTestServer.h"

#include <fstream>
#include <iostream>
#include <sstream>

using namespace kv;

namespace {
// Posts the same fields twice to a TLS server in this process and saves the Content-Type and body
// of each request as they arrived. The first pass has no file; the second adds one and is saved as
// multipart. Requests are matched to output names by arrival order, so the passes and the names
// must keep the same order. Failures are thrown and end in exit code 1.
void WriteFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  if (!Out)
    throw std::runtime_error("cannot write " + Path);
}
} // namespace

int main(int Argc, char** Argv) {
  if (Argc != 8) {
    std::cerr << "usage: kv_wire_capture OUT_DIR MESSAGE_FILE THUMBNAIL FULLSIZE PACKAGE_ID STICKER_ID "
                 "IMAGE_FILE\n";
    return 2;
  }
  try {
    const std::string OutDir = Argv[1];
    std::ifstream MessageFile(Argv[2], std::ios::binary);
    std::stringstream Message;
    Message << MessageFile.rdbuf();

    TTestTlsServer Server;
    Server.Start();
    TWiredRest Rest;
    auto& [Client, Request, Response] = Rest;
    Rest.Aim(Server.Url("/api/notify"), rmPOST);

    for (const bool WithFile : {false, true}) {
      // The request object is reused, so without this the second pass would carry the first pass's
      // fields as well.
      Request.Params().Clear();
      Client.SetContentType(u"application/x-www-form-urlencoded");
      Request.AddAuthParameter(u"Authorization", u"Bearer capture-token", pkHTTPHEADER,
                               poDoNotEncode | poTransient);
      Request.AddParameter(u"message", ToUTF8CharString(Utf8ToUtf16(Message.str())));
      Request.AddParameter(u"imageThumbnail", ToUTF8CharString(Utf8ToUtf16(Argv[3])));
      Request.AddParameter(u"imageFullsize", ToUTF8CharString(Utf8ToUtf16(Argv[4])));
      if (WithFile)
        Request.Params().AddItem(u"imageFile", Utf8ToUtf16(Argv[7]), pkFILE, poDoNotEncode);
      Request.AddParameter(u"stickerPackageId", Utf8ToUtf16(Argv[5]));
      Request.AddParameter(u"stickerId", Utf8ToUtf16(Argv[6]));
      Request.Execute();
    }
    const auto Requests = Server.Requests();
    // Checked before the indexing below; an extra request would also shift bodies onto the wrong
    // names.
    if (Requests.size() != 2)
      throw std::runtime_error("expected two requests");
    const char* Names[] = {"form", "multipart"};
    for (int I = 0; I < 2; ++I) {
      // The type is saved beside the body because for multipart it carries the boundary, which a
      // decoder needs to split the parts.
      WriteFile(OutDir + "/" + Names[I] + ".type", Requests[static_cast<size_t>(I)].Header("Content-Type"));
      WriteFile(OutDir + "/" + Names[I] + ".body", Requests[static_cast<size_t>(I)].Body);
    }
  } catch (const std::exception& E) {
    std::cerr << "kv_wire_capture: " << E.what() << "\n";
    return 1;
  }
  return 0;
}
