// kvnotify: sends a notification or checks the access token from scripts and scheduled jobs.
#include "KV_LineNotify.h"
#include "KvConfig.h"
#include "KvIniFile.h"
#include "KvStorePlace.h"
#include "KvText.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int ExitOk = 0;
constexpr int ExitNotDelivered = 1;
constexpr int ExitFailed = 2;
constexpr int ExitUsage = 64;

const char* const UsageText = R"(usage: kvnotify [OPTIONS] send [SEND OPTIONS] [TEXT]
       kvnotify [OPTIONS] status
       kvnotify --help | --version
)";

const char* const HelpText = R"(
Sends a notification to LINE Notify (or a compatible relay), or asks it whether the access token is
valid, and prints the reply: the status line, the reply's header lines, an empty line, the body.

Commands:
  send      sends TEXT; without TEXT, or when TEXT is "-", the text is read from standard input
            (its trailing line breaks are dropped). Messages longer than 1000 characters are cut.
  status    asks the service whether the token is valid.

Send options:
  --thumbnail URL         address of a preview image
  --fullsize URL          address of the full-size image
  --image-file PATH       an image file (jpeg or png) to upload; a missing file is left out
  --sticker PACKAGE ID    a sticker, by package number and sticker number

Options:
  --token-file PATH       read the access token from PATH (surrounding blanks removed)
  --api-origin URL        the API origin (default: the built-in LINE Notify origin)
  --ca-file PATH          trust this extra certificate authority file (PEM) as well
  --help                  show this text
  --version               show the version

The access token comes from --token-file, else the environment variable KV_LINE_NOTIFY_TOKEN, else the
desktop program's token store Kv1.cfg: beside this executable when a store is there or that folder is
writable (an unpacked archive), otherwise in $XDG_CONFIG_HOME/KvLineNotify (~/.config/KvLineNotify).
It is never taken from an argument value, since other users can read a process's arguments.

Exit status:
  0   the service answered with a 2xx status
  1   it answered with another status, or nothing was sent (status 0 and the reason)
  2   the exchange failed (no connection, TLS failure, time-out, a 5xx reply); the message is on stderr
  64  usage error
)";

struct TUsageError {
  std::string Message;
};

struct TOptions {
  std::string Command;
  std::optional<std::string> TokenFile;
  std::optional<std::string> ApiOrigin;
  std::optional<std::string> CAFile;
  std::string Thumbnail;
  std::string Fullsize;
  std::string ImageFile;
  int StickerPackageId = 0;
  int StickerId = 0;
  std::optional<std::string> Text;
  bool Help = false;
  bool Version = false;
};

int ParseStickerNumber(const std::string& S) {
  try {
    size_t Used = 0;
    const long Value = std::stol(S, &Used);
    if (Used == S.size() && Value >= 0 && Value <= 0x7FFFFFFF)
      return static_cast<int>(Value);
  } catch (const std::exception&) {
  }
  throw TUsageError{"--sticker takes two whole numbers, got '" + S + "'"};
}

TOptions ParseArguments(int Argc, char** Argv) {
  TOptions O;
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  bool OptionsEnded = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& A = Args[I];
    auto Value = [&](const char* Name) -> std::string {
      if (I + 1 >= Args.size())
        throw TUsageError{std::string(Name) + " needs a value"};
      return Args[++I];
    };
    if (!OptionsEnded && A == "--") {
      OptionsEnded = true;
    } else if (!OptionsEnded && (A == "--help" || A == "-h")) {
      O.Help = true;
    } else if (!OptionsEnded && A == "--version") {
      O.Version = true;
    } else if (!OptionsEnded && A == "--token-file") {
      O.TokenFile = Value("--token-file");
    } else if (!OptionsEnded && A == "--api-origin") {
      O.ApiOrigin = Value("--api-origin");
    } else if (!OptionsEnded && A == "--ca-file") {
      O.CAFile = Value("--ca-file");
    } else if (!OptionsEnded && A == "--thumbnail") {
      O.Thumbnail = Value("--thumbnail");
    } else if (!OptionsEnded && A == "--fullsize") {
      O.Fullsize = Value("--fullsize");
    } else if (!OptionsEnded && A == "--image-file") {
      O.ImageFile = Value("--image-file");
    } else if (!OptionsEnded && A == "--sticker") {
      O.StickerPackageId = ParseStickerNumber(Value("--sticker"));
      O.StickerId = ParseStickerNumber(Value("--sticker"));
    } else if (!OptionsEnded && A.size() > 1 && A[0] == '-' && A != "-") {
      throw TUsageError{"unknown option " + A};
    } else if (O.Command.empty()) {
      O.Command = A;
    } else if (O.Command == "send" && !O.Text) {
      O.Text = A;
    } else {
      throw TUsageError{"unexpected argument '" + A + "'"};
    }
  }
  if (O.Help || O.Version)
    return O;
  if (O.Command != "send" && O.Command != "status")
    throw TUsageError{O.Command.empty() ? "a command is needed" : "unknown command '" + O.Command + "'"};
  if (O.Command == "status" && (!O.Thumbnail.empty() || !O.Fullsize.empty() || !O.ImageFile.empty() ||
                                O.StickerPackageId || O.StickerId))
    throw TUsageError{"send options are for the send command"};
  return O;
}

std::string ReadAll(std::istream& In) {
  return {std::istreambuf_iterator<char>(In), {}};
}

std::u16string ResolveToken(const TOptions& O) {
  if (O.TokenFile) {
    std::ifstream In(*O.TokenFile, std::ios::binary);
    if (!In)
      throw TUsageError{"cannot read the token file " + *O.TokenFile};
    return kv::Trim(kv::Utf8ToUtf16(ReadAll(In)));
  }
  if (const char* Env = std::getenv("KV_LINE_NOTIFY_TOKEN"); Env && *Env)
    return kv::Trim(kv::Utf8ToUtf16(Env));
  return kv::ReadStoredToken(kv::TokenStorePath());
}

std::u16string ReadMessageText(const TOptions& O) {
  if (O.Text && *O.Text != "-")
    return kv::Utf8ToUtf16(*O.Text);
  std::string In = ReadAll(std::cin);
  while (!In.empty() && (In.back() == '\n' || In.back() == '\r'))
    In.pop_back();
  return kv::Utf8ToUtf16(In);
}

void PrintOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                  const kv::TStringList& Content) {
  std::cout << StatusCode << ' ' << kv::Utf16ToUtf8(StatusText) << '\n';
  for (const auto& Line : Header)
    std::cout << kv::Utf16ToUtf8(Line) << '\n';
  std::cout << '\n';
  for (const auto& Line : Content)
    std::cout << kv::Utf16ToUtf8(Line) << '\n';
  std::cout.flush();
}

int Run(const TOptions& O) {
  kv::TKavoLineNotify Notify;
  if (O.ApiOrigin)
    Notify.SetApiOrigin(kv::Utf8ToUtf16(*O.ApiOrigin));
  if (O.CAFile)
    Notify.RestOperation().Client()->SetCAFile(kv::Utf8ToUtf16(*O.CAFile));
  Notify.SetAccess_Token(ResolveToken(O));

  int Status = 0;
  auto Report = [&Status](kv::TObject*, int StatusCode, const std::u16string& StatusText,
                          kv::TStringList& Header, kv::TStringList& Content) {
    Status = StatusCode;
    PrintOutcome(StatusCode, StatusText, Header, Content);
  };
  Notify.SetOnAfterSendMessage(Report);
  Notify.SetOnAfterValidateAccessToken(Report);

  try {
    if (O.Command == "send") {
      Notify.Text().SetText(ReadMessageText(O));
      Notify.SetimageThumbnail(kv::Utf8ToUtf16(O.Thumbnail));
      Notify.SetimageFullsize(kv::Utf8ToUtf16(O.Fullsize));
      Notify.SetimageFile(kv::Utf8ToUtf16(O.ImageFile));
      Notify.SetstickerPackageId(O.StickerPackageId);
      Notify.SetstickerId(O.StickerId);
      Notify.SendMessage();
    } else {
      Notify.ValidateAccessToken();
    }
  } catch (const kv::Exception& E) {
    std::cerr << "kvnotify: " << E.what() << '\n';
    return ExitFailed;
  }
  return Status >= 200 && Status <= 299 ? ExitOk : ExitNotDelivered;
}

} // namespace

int main(int Argc, char** Argv) {
  try {
    const TOptions O = ParseArguments(Argc, Argv);
    if (O.Help) {
      std::cout << UsageText << HelpText;
      return ExitOk;
    }
    if (O.Version) {
      std::cout << "kvnotify " << kv::ProgramVersion << '\n';
      return ExitOk;
    }
    return Run(O);
  } catch (const TUsageError& E) {
    std::cerr << "kvnotify: " << E.Message << '\n' << UsageText << "Try 'kvnotify --help' for more.\n";
    return ExitUsage;
  }
}
