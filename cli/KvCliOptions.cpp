/*
 * Holds the tables of options and commands and turns the program's arguments into a TCliArguments
 * or a TUsageError. ParseCommandLine runs Parse, where FirstPass first settles help, missing
 * values and the command word. TParser then builds a CLI11 parser from the same tables, TakeOption
 * and TakeOperand move what it collected into the arguments, and the command's Check judges how
 * they go together. Errors found on the way are thrown without a command name, which
 * ParseCommandLine adds. The tables are built at start-up and do not change afterwards.
 */
#include "KvCliOptions.h"
#include "KvDelivery.h"

#include "KvNumbers.h"
#include "KvProxyChoice.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

namespace kvcli {

namespace {

using TValues = std::vector<std::string>;

// 366 * 86400 = 31622400 seconds. The manual text of --timeout states the same number, so the two
// change together.
constexpr unsigned long MaxTimeoutSeconds = 366UL * 24 * 60 * 60;

/// The one way a number on the command line is read.
template <class T>
T Number(std::string_view Option, const std::string& S, T Min, T Max,
         std::string_view What = "a whole number") {
  if (const std::optional<T> Value = kv::ParseWholeNumber<T>(S, Min, Max))
    return *Value;
  // The command is left empty here and filled in by ParseCommandLine. For --retries the message
  // reads "--retries takes a whole number from 0 to 9, got 'x'".
  throw TUsageError{{},
                    std::string(Option) + " takes " + std::string(What) + " from " + std::to_string(Min) +
                        " to " + std::to_string(Max) + ", got '" + S + "'"};
}

std::string Lower(std::string S) {
  for (char& C : S)
    C = (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
  return S;
}

/// A proxy libcurl can use: "direct" for none, an address without a scheme (an HTTP proxy), or one
/// whose scheme libcurl speaks. Anything else would only fail once the run tries to connect.
void CheckProxy(const std::string& Proxy) {
  static constexpr std::array<std::string_view, 6> Schemes = {"http",    "https",  "socks4",
                                                              "socks4a", "socks5", "socks5h"};
  const std::string L = Lower(Proxy);
  if (L == "direct" || L == "direct://")
    return;
  const size_t End = L.find("://");
  if (End == std::string::npos ||
      std::find(Schemes.begin(), Schemes.end(), L.substr(0, End)) != Schemes.end())
    return;
  // The address is shown without its user name and password, and only when what stands before
  // "://" is a scheme's name: anything else may be part of a password.
  const std::string_view Scheme = kv::ProxyScheme(Proxy);
  const std::string Kinds = " (http, https, socks4, socks4a, socks5, socks5h; or direct)";
  if (Scheme.empty())
    throw TUsageError{{}, "--proxy: libcurl speaks no such proxy" + Kinds};
  throw TUsageError{{},
                    "--proxy " + kv::ProxyForDisplay(Proxy) + ": libcurl speaks no " + std::string(Scheme) +
                        ":// proxy" + Kinds};
}

int StickerNumber(const std::string& S) {
  // Both numbers of --sticker go through here, hence "two whole numbers" in the message.
  // 0x7FFFFFFF, 2147483647, is the largest value a 32-bit int holds.
  return Number<int>("--sticker", S, 0, 0x7FFFFFFF, "two whole numbers");
}

// Each row gives the name, the value names, the kind of value, whether the option is global,
// whether it may be repeated, its help, the function that stores it and, where present, more text
// for the manual. Arity counts the blanks in the value names, so their wording decides how many
// values are read. An option with values gets exactly that many at a time, which is why its
// function may index V untested. Limits written in a help text, such as 0 to 9, repeat those in
// the function beside it.
const std::vector<TOptionDecl> Options = {
    {"--token-file", "PATH", TValueKind::File, true, false,
     "read the access token from PATH (surrounding blanks removed)",
     [](TCliArguments& A, const TValues& V) { A.TokenFile = V[0]; },
     "A token file over 64 KiB, or one that is not a regular file, is refused. Without it the token comes "
     "from the environment or the token store (see *ACCESS TOKEN*); flush reads it for either service."},
    {"--api-origin", "URL", TValueKind::Url, true, false,
     "the service's origin instead of the built-in one (a relay, a test server)",
     [](TCliArguments& A, const TValues& V) { A.ApiOrigin = V[0]; },
     "The built-in one is LINE Notify's for *send* and *status*, the Messaging API's for the others. An "
     "empty one fails rather than fall back."},
    {"--ca-file", "PATH", TValueKind::File, true, false,
     "trust this extra certificate authority file (PEM) as well",
     [](TCliArguments& A, const TValues& V) { A.CAFile = V[0]; }, "It must be a regular file."},
    {"--proxy", "URL|direct", TValueKind::Proxy, true, false,
     "this proxy, or with direct none, instead of the system's proxy settings",
     [](TCliArguments& A, const TValues& V) {
       CheckProxy(V[0]);
       A.Transport.Proxy = V[0];
     },
     "The system's settings are the desktop's, a configuration script, then https_proxy and alike. An "
     "address without a scheme is an HTTP proxy; a scheme libcurl does not speak is refused at once. *flush* "
     "applies it to each notification it sends."},
    {"--timeout", "SECONDS", TValueKind::Number, true, false,
     "end the whole run after SECONDS, whatever it waits for: \"timed out\", exit 2",
     [](TCliArguments& A, const TValues& V) {
       A.Transport.Timeout =
           Number<unsigned long>("--timeout", V[0], 1, MaxTimeoutSeconds, "a whole number of seconds");
     },
     "The bound holds whatever the run waits for: a server, standard input, retries and their pauses, "
     "flush's waits; the message is \"kvnotify: timed out after SECONDS s\". Each exchange is bounded to end "
     "sooner, with its cause. At most 31622400 (a leap year)."},
    {"--outbox", "DIR", TValueKind::Folder, true, false, "the outbox instead of the default one",
     [](TCliArguments& A, const TValues& V) { A.Outbox = V[0]; }, "See *FILES*."},
    // Before the command word as well: crontab lines written as "kvnotify --max-wait 30 flush" run on.
    {"--max-wait", "SECONDS", TValueKind::Number, true, false,
     "flush: how long it may wait in all for Retry-After and rate limits, 0 to 9999 (default 60)",
     [](TCliArguments& A, const TValues& V) {
       A.MaxWait = Number<int>("--max-wait", V[0], 0, 9999, "a whole number of seconds");
     }},
    {"--help", "", TValueKind::None, true, false, "show this overview, or with a command its help",
     [](TCliArguments& A, const TValues&) { A.Help = true; }},
    {"--version", "", TValueKind::None, true, false, "show the version",
     [](TCliArguments& A, const TValues&) { A.Version = true; }},

    {"--to", "ID", TValueKind::Word, false, true, "a recipient: a user, group or room ID; once for each",
     [](TCliArguments& A, const TValues& V) { A.To.push_back(V[0]); }},
    {"--to-file", "PATH", TValueKind::File, false, false,
     "recipients from PATH, one ID a line (# begins a note)",
     [](TCliArguments& A, const TValues& V) { A.ToFile = V[0]; },
     "Blank lines, surrounding blanks and lines beginning with # are left out; the IDs join those of *--to*. "
     "The file may hold up to 8 MiB."},
    {"--thumbnail", "URL", TValueKind::Url, false, false, "address of a preview image",
     [](TCliArguments& A, const TValues& V) { A.Thumbnail = V[0]; }},
    {"--fullsize", "URL", TValueKind::Url, false, false, "address of the full-size image",
     [](TCliArguments& A, const TValues& V) { A.Fullsize = V[0]; }},
    {"--image-file", "PATH", TValueKind::File, false, false,
     "an image file (JPEG or PNG) to upload; a missing file is left out",
     [](TCliArguments& A, const TValues& V) { A.ImageFile = V[0]; }},
    {"--sticker", "PACKAGE ID", TValueKind::Number, false, false,
     "a sticker, by package number and sticker number",
     [](TCliArguments& A, const TValues& V) {
       // TakeOption has made sure that V holds two values: for "--sticker 11 22" the package is 11
       // and the sticker 22.
       A.StickerPackageId = StickerNumber(V[0]);
       A.StickerId = StickerNumber(V[1]);
     }},
    {"--retries", "N", TValueKind::Number, false, false,
     "how often a failed exchange is tried again, 0 to 9 (default 2)",
     [](TCliArguments& A, const TValues& V) { A.Retries = Number<int>("--retries", V[0], 0, 9); }},
    {"--dry-run", "", TValueKind::None, false, false,
     "only ask the service whether the messages are valid; nothing is sent",
     [](TCliArguments& A, const TValues&) { A.DryRun = true; }},
    {"--queue", "", TValueKind::None, false, false,
     "keep the notification in the outbox when it fails for a temporary reason",
     [](TCliArguments& A, const TValues&) { A.Queue = true; }},
    {"--drop", "ID", TValueKind::WaitingId, false, false, "remove the notification ID from the outbox",
     [](TCliArguments& A, const TValues& V) { A.Drop = V[0]; }},
    {"--failed", "", TValueKind::None, false, false,
     "list what was set aside instead, with the reply's status",
     [](TCliArguments& A, const TValues&) { A.Failed = true; }},
};

// Callers rely on this not returning: a check goes on to its next rule only when the one before
// held.
[[noreturn]] void Refuse(std::string Message) {
  throw TUsageError{{}, std::move(Message)};
}

// For fields that are plain strings an empty value counts as not given, so "--thumbnail=" has the
// same effect as leaving the option out.
bool Given(const std::string& S) {
  return !S.empty();
}

// Both or neither: two empty addresses pass as no image. push and broadcast call this; CheckSend
// does not.
void CheckImagePair(const TCliArguments& A) {
  if (Given(A.Thumbnail) != Given(A.Fullsize))
    Refuse("an image needs both --thumbnail and --fullsize");
}

// For send and push only, where the outbox is the place for what --queue keeps. flush, queue and
// requeue use --outbox on its own and do not call this.
void CheckOutboxNeedsQueue(const TCliArguments& A) {
  if (A.Outbox && !A.Queue)
    Refuse("--outbox does nothing without --queue");
}

void CheckSend(const TCliArguments& A) {
  CheckOutboxNeedsQueue(A);
}

void CheckPush(const TCliArguments& A) {
  // Giving --to-file is enough here: the file is not opened, so one that holds no ID still passes.
  if (A.To.empty() && !A.ToFile)
    Refuse("a recipient is needed: --to ID or --to-file PATH");
  CheckImagePair(A);
  if (A.DryRun && A.Queue)
    Refuse("--queue does nothing with --dry-run: nothing is sent");
  CheckOutboxNeedsQueue(A);
}

void CheckBroadcast(const TCliArguments& A) {
  CheckImagePair(A);
}

/// An id of the wrong form is a usage error: nothing in any outbox can have it.
void CheckId(const std::string& Id) {
  if (!kv::TOutbox::IsId(Id))
    Refuse("'" + Id + "' is not a notification's id (see kvnotify queue)");
}

void CheckQueue(const TCliArguments& A) {
  if (A.Drop && A.Failed)
    Refuse("--drop removes a notification that waits; it does not go with --failed");
  if (A.Drop)
    CheckId(*A.Drop);
}

void CheckRequeue(const TCliArguments& A) {
  CheckId(A.Id);
}

// Has to stand above Commands: objects at namespace scope in one unit are built from top to
// bottom, and the row of flush copies this list.
const std::vector<TCommandOption> TransportOptions = {{"--proxy"}, {"--timeout"}};

/// The options of the commands that talk to a service of their own choosing.
std::vector<TCommandOption> ServiceOptions(std::string_view Origin) {
  return {{"--token-file"}, {"--api-origin", Origin}, {"--ca-file"}, {"--proxy"}, {"--timeout"}};
}

constexpr std::string_view NotifyOrigin =
    "the service's origin instead of the built-in LINE Notify origin (a compatible relay)";
constexpr std::string_view MessagingOrigin = "the Messaging API's origin instead of the built-in one";

// First is a copy, and the fold appends the further lists from left to right. The resulting order
// is the one in which CommandHelp prints the options.
template <class... T> std::vector<TCommandOption> Join(std::vector<TCommandOption> First, const T&... Rest) {
  (First.insert(First.end(), Rest.begin(), Rest.end()), ...);
  return First;
}

// Each row gives the name, usage, operand, summary, description, options, check and whether the
// operand is required, which requeue alone sets. The options named must exist in the table above,
// because lookups are dereferenced without a test. A second text in an option's braces replaces
// its general help for this command. Names may have at most 12 letters, the width of
// OverviewHelp's column. Descriptions are printed as they stand, so their lines are broken by
// hand.
const std::vector<TCommandDecl> Commands = {
    {"send", "send [--image-file PATH] [--sticker PACKAGE ID] [--queue] [OPTIONS] [TEXT]", "TEXT",
     "send a notification through LINE Notify or a compatible relay",
     "Sends TEXT; without TEXT, or when TEXT is \"-\", the text is read from standard input (its\n"
     "trailing line breaks dropped). Messages longer than 1000 characters are cut. The token comes\n"
     "from --token-file, else KV_LINE_NOTIFY_TOKEN, else the desktop program's token store Kv1.cfg.",
     Join({{"--thumbnail"},
           {"--fullsize"},
           {"--image-file"},
           {"--sticker"},
           {"--queue"},
           {"--outbox", "the outbox of --queue instead of the default one"}},
          ServiceOptions(NotifyOrigin)),
     CheckSend},
    {"status", "status", "", "ask the notify service whether the access token is valid",
     "Asks the service whether the access token is valid; the token comes as for send.",
     ServiceOptions(NotifyOrigin)},
    {"push", "push --to ID [--to ID]... [--to-file PATH] [OPTIONS] [TEXT]", "TEXT",
     "push a message to users, groups or rooms through the Messaging API",
     "Pushes TEXT (or standard input, as for send) through LINE's Messaging API, with an image by\n"
     "https address and a sticker when given. One recipient gets a push; several user IDs go by\n"
     "multicast, up to 500 a request; each group or room gets a push of its own. A text over 5000\n"
     "characters goes whole as up to five messages. A failure that may pass (no connection, a time-out,\n"
     "408, 429, a 5xx) is tried again with the same X-Line-Retry-Key, after a pause a second longer\n"
     "each time or as long as Retry-After asks, so the message arrives at most once; a 409 to such a\n"
     "retry means it had arrived: exit 0. The channel access token comes from --token-file, else\n"
     "KV_LINE_CHANNEL_TOKEN. With --queue, each request that still failed for a temporary reason\n"
     "is kept in the outbox on its own, with its retry key (exit 75), or \"not kept\" and exit 74.",
     Join({{"--to"},
           {"--to-file"},
           {"--thumbnail", "the https address of the preview image (with --fullsize)"},
           {"--fullsize", "the https address of the image (with --thumbnail)"},
           {"--sticker"},
           {"--retries"},
           {"--dry-run"},
           {"--queue", "keep each request that fails for a temporary reason in the outbox, with its "
                       "retry key"},
           {"--outbox", "the outbox of --queue instead of the default one"}},
          ServiceOptions(MessagingOrigin)),
     CheckPush},
    {"broadcast", "broadcast [--sticker PACKAGE ID] [--dry-run] [OPTIONS] [TEXT]", "TEXT",
     "send a message to every friend of the channel",
     "Sends TEXT (or standard input, as for send) to every user who added the channel as a friend,\n"
     "through LINE's Messaging API. The channel access token comes as for push.",
     Join({{"--thumbnail", "the https address of the preview image (with --fullsize)"},
           {"--fullsize", "the https address of the image (with --thumbnail)"},
           {"--sticker"},
           {"--retries"},
           {"--dry-run"}},
          ServiceOptions(MessagingOrigin)),
     CheckBroadcast},
    {"bot-info", "bot-info", "", "ask the Messaging API about the channel's bot",
     "Asks the Messaging API about the channel's bot (its name and user ID): is the token valid?",
     ServiceOptions(MessagingOrigin)},
    {"quota", "quota", "", "show how many messages are used of this month's allowance",
     "Shows how many messages the channel has sent this month of its monthly allowance, or that\n"
     "it has none.",
     ServiceOptions(MessagingOrigin)},
    {"flush", "flush [--max-wait SECONDS]", "", "send what waits in the outbox",
     "Sends what waits in the outbox, oldest first, each to the origin it was queued for (so it\n"
     "takes no --api-origin or --ca-file). It stops at a temporary failure, and what was not sent\n"
     "keeps waiting in order (exit 75); Retry-After and the rate limit make it wait up to --max-wait.\n"
     "A fault of the token or the set-up (401, 403, a proxy's 407, a TLS failure) ends it and keeps\n"
     "everything (exit 1); only a reply that refuses the notification itself (400 and other 4xx)\n"
     "sets it aside (see queue --failed). It reads the tokens as send and push do; --timeout ends\n"
     "the whole flush. Run it from cron or a systemd user timer (see man kvnotify).",
     Join({{"--outbox"},
           {"--token-file", "read the access token of every notification from PATH"},
           {"--max-wait", "how long flush may wait in all for Retry-After and rate limits, 0 to 9999 "
                          "(default 60)"}},
          TransportOptions)},
    {"queue",
     "queue [--failed] [--drop ID]",
     "",
     "list what waits in the outbox, or drop one",
     "Lists what waits in the outbox (id, time queued, service, first line of the text); a file that\n"
     "cannot be read is listed with a hint to drop it. With --failed it lists what was set aside (id,\n"
     "time, service, the reply's status or the reason, first line); --drop removes one that waits.",
     {{"--outbox"}, {"--failed"}, {"--drop"}, {"--timeout"}},
     CheckQueue},
    {"requeue",
     "requeue ID",
     "ID",
     "put a notification that was set aside back in the outbox",
     "Puts the notification ID, set aside after a failure (see queue --failed), back in the outbox\n"
     "for the next flush; a push gets a new X-Line-Retry-Key.",
     {{"--outbox"}, {"--timeout"}},
     CheckRequeue,
     true},
    {"help",
     "help [COMMAND]",
     "COMMAND",
     "show the help of a command",
     "Shows the help of COMMAND, or without one the overview.",
     {}},
};

// --help is accepted for every command without standing in its row. --version gets no such
// exception: together with a command it ends as "--version is not an option of send".
bool Takes(const TCommandDecl& C, std::string_view Option) {
  return Option == "--help" || std::any_of(C.Options.begin(), C.Options.end(),
                                           [&](const TCommandOption& O) { return O.Name == Option; });
}

/// "--to" of "--to=U1"; the word itself when it has no "=".
std::string_view NameOf(std::string_view Word) {
  return Word.substr(0, Word.find('='));
}

// A lone "--", "-" or "-5" is no option word, so FirstPass may take it as a value: "--to-file -"
// has its value, "--to-file --queue" has none.
bool IsOptionWord(std::string_view Word) {
  return Word == "-h" || (Word.size() > 2 && Word.starts_with("--"));
}

/// What a first pass over the words finds before CLI11 reads them: the command word, a request for
/// help, and an option whose value is missing (the next word is another option). The words are given
/// back with "--name=" split into "--name" and an empty value, which CLI11 would otherwise take
/// from the next word.
struct TFirstPass {
  std::vector<std::string> Words;
  std::optional<size_t> CommandAt; ///< index in Words
  bool Help = false;
  std::optional<std::string> MissingValue;
  std::optional<std::string> UnknownOption; ///< the first one before the command word
};

TFirstPass FirstPass(const std::vector<std::string>& Args) {
  TFirstPass P;
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string& W = Args[I];
    P.Words.push_back(W);
    if (W == "--")
      break;
    // "--to=U1" is found by its name but fits no branch below: it carries its value and is passed
    // on whole.
    const TOptionDecl* Decl = FindOption(NameOf(W));
    if (W == "-h" || W == "--help") {
      P.Help = true;
    } else if (Decl && W.size() == Decl->Name.size() + 1 && Decl->Arity() == 1) {
      // The name matches up to "=", so one character more can only be the "=" itself: "--to=" has
      // 5 against the 4 of "--to". It is removed, and an empty word is added as the value.
      P.Words.back().pop_back();
      P.Words.emplace_back();
    } else if (Decl && W == Decl->Name && Decl->Arity() > 0) {
      const size_t Count = static_cast<size_t>(Decl->Arity());
      size_t K = 0;
      for (; K < Count && I + 1 + K < Args.size() && !IsOptionWord(Args[I + 1 + K]); ++K)
        P.Words.push_back(Args[I + 1 + K]);
      if (K < Count && !P.MissingValue)
        P.MissingValue = std::string(Decl->Name) + (Count == 1 ? " needs a value" : " needs two values");
      I += K;
    } else if (!(W.size() > 1 && W[0] == '-')) {
      // The first word that is neither an option nor a value is the command word; a lone "-" or an
      // empty word counts as well. W was just appended, hence the last index.
      if (!P.CommandAt)
        P.CommandAt = P.Words.size() - 1;
    } else if (!Decl && !P.CommandAt && !P.UnknownOption) {
      // Parse reports this before it judges the command word, since the word after an unknown
      // option may be meant as its value: "--tokn x send" gives "unknown option --tokn", not
      // "unknown command 'x'".
      P.UnknownOption = std::string(NameOf(W));
    }
  }
  for (size_t I = P.Words.size(); I < Args.size(); ++I)
    P.Words.push_back(Args[I]);
  return P;
}

/// The parser CLI11 builds from the tables: the global options on the program, each command's own
/// options and its operand on its subcommand. Options and operands collect every value given, so
/// that this unit, not CLI11, decides what is given twice and what a value may be.
struct TParser {
  CLI::App App{"kvnotify"};
  // The maps are keyed by the names in the tables, which last for the whole run. The pointers
  // belong to App, so they end with this parser.
  std::map<std::string_view, CLI::Option*> Globals;
  std::map<std::string_view, CLI::App*> Commands;
  std::map<std::string_view, std::map<std::string_view, CLI::Option*>> Own;
  std::map<std::string_view, CLI::Option*> Operands;

  static CLI::Option* Add(CLI::App& To, const TOptionDecl& O) {
    const std::string Name = O.Name == "--help" ? "-h,--help" : std::string(O.Name);
    // A flag records one result for each time it is given, an option as many as its arity; TakeAll
    // keeps repeated ones so that TakeOption can count them.
    CLI::Option* Opt = O.Arity() == 0 ? To.add_flag(Name) : To.add_option(Name)->expected(O.Arity());
    return Opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  TParser() {
    // Called without a name this removes CLI11's own help flag, which would collide with the
    // "-h,--help" added from the table.
    App.set_help_flag();
    // Words that fit nothing are kept for LeftOver instead of raising CLI11's own error.
    App.allow_extras();
    // No subcommand at all has to be allowed, or "kvnotify --version" would fail; otherwise Parse
    // itself asks for a command.
    App.require_subcommand(0, 1);
    for (const TOptionDecl& O : OptionTable())
      if (O.Global)
        Globals[O.Name] = Add(App, O);
    for (const TCommandDecl& C : CommandTable()) {
      CLI::App* Sub = App.add_subcommand(std::string(C.Name));
      Sub->set_help_flag();
      Sub->allow_extras();
      // Lets an option that the subcommand does not know go up to the program, which is how a
      // global option works after the command word.
      Sub->fallthrough();
      Commands[C.Name] = Sub;
      for (const TCommandOption& Use : C.Options)
        if (const TOptionDecl* O = FindOption(Use.Name); !O->Global)
          Own[C.Name][O->Name] = Add(*Sub, *O);
      if (!C.Operand.empty())
        Operands[C.Name] =
            Sub->add_option(std::string(C.Operand))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
};

/// Takes the values of one option, given on the command line of command C.
void TakeOption(TCliArguments& A, const TCommandDecl& C, const TOptionDecl& O, const CLI::Option& Opt) {
  const std::vector<std::string>& Results = Opt.results();
  // A global option is parsed whatever the command, so this is where one that the command does not
  // use is refused, as in "status --outbox DIR".
  if (!Takes(C, O.Name))
    Refuse(std::string(O.Name) + " is not an option of " + std::string(C.Name));
  // A flag has arity 0 but leaves one result each time, so it counts as 1 here; with 0 the
  // remainder below would divide by zero and the loop would not move on.
  const size_t Arity = static_cast<size_t>(std::max(O.Arity(), 1));
  if (Results.size() % Arity != 0)
    Refuse(std::string(O.Name) + " needs two values");
  // More results than one use yields mean that the option was repeated: "--sticker 1 2 --sticker 3
  // 4" leaves 4 against an arity of 2. --to may be repeated, and three uses give three calls of
  // Apply.
  if (Results.size() > Arity && !O.Repeatable)
    Refuse(std::string(O.Name) + " is given more than once");
  for (size_t I = 0; I < Results.size(); I += Arity) {
    // "--queue=false" leaves "false" as the result; it is refused rather than read as the flag
    // being set.
    if (O.Arity() == 0 && Results[I] != "true")
      Refuse(std::string(O.Name) + " takes no value");
    O.Apply(A,
            TValues(Results.begin() + static_cast<long>(I), Results.begin() + static_cast<long>(I + Arity)));
  }
}

/// The first word no command or option took, as the error it is.
void RefuseLeftOver(const TFirstPass& P, const std::vector<std::string>& Left, const TCommandDecl* C) {
  // Left must not be empty. Just the first word is reported, and each path ends in Refuse, so the
  // call does not return.
  const std::string& W = Left.front();
  // After "--" a word with a dash is an argument, not an option. A leftover word comes without its
  // position, so it is searched for in front of "--"; not found there, it came after.
  const auto Dashes = std::find(P.Words.begin(), P.Words.end(), "--");
  const bool AfterDashes = std::find(P.Words.begin(), Dashes, W) == Dashes;
  if (!AfterDashes && W.size() > 1 && W[0] == '-') {
    const std::string Name(NameOf(W));
    // An option that the command takes and that is still left over stood before the command word,
    // because options that are not global are known to the subcommand alone. "--sticker 1 2 send"
    // ends here.
    if (C && Takes(*C, Name))
      Refuse(Name + " goes after the command word " + std::string(C->Name));
    if (C && FindOption(Name))
      Refuse(Name + " is not an option of " + std::string(C->Name));
    Refuse("unknown option " + Name);
  }
  if (!C)
    Refuse("unknown command '" + W + "'");
  Refuse("unexpected argument '" + W + "'");
}

std::vector<std::string> LeftOver(const TParser& Parser, const CLI::App* Sub) {
  // The program's leftovers come first, so a word left over before the command word is reported
  // ahead of one after it. "--" is dropped, being a separator and no argument.
  std::vector<std::string> Left = Parser.App.remaining();
  if (Sub)
    for (const std::string& W : Sub->remaining())
      Left.push_back(W);
  std::erase(Left, "--");
  return Left;
}

/// The help asked for: of the command named (after the word help, or before --help), else the overview.
TCliArguments HelpOf(const TFirstPass& P) {
  TCliArguments A;
  A.Help = true;
  if (!P.CommandAt)
    return A;
  // "help send" moves on to send; "help" alone, or before "--", stays and becomes an empty command
  // below, which stands for the overview. With "send --help" the index is at send already.
  size_t At = *P.CommandAt;
  if (P.Words[At] == "help" && At + 1 < P.Words.size() && P.Words[At + 1] != "--")
    ++At;
  if (!FindCommand(P.Words[At]))
    Refuse("unknown command '" + P.Words[At] + "'");
  A.Command = P.Words[At] == "help" ? "" : P.Words[At];
  return A;
}

void TakeOperand(TCliArguments& A, const TCommandDecl& C, const CLI::Option* Operand) {
  if (!Operand || Operand->results().empty()) {
    if (C.OperandRequired)
      Refuse(std::string(C.Operand) + " is needed");
    return;
  }
  const std::string& Value = Operand->results().front();
  // The field depends on the command: an id for requeue, a text for send, push and broadcast. help
  // does not get this far, as Parse answers it earlier.
  if (C.Name == "requeue")
    A.Id = Value;
  else
    A.Text = Value;
}

TCliArguments Parse(const std::vector<std::string>& Args) {
  const TFirstPass P = FirstPass(Args);
  // The order decides which error is shown. Help comes before the missing value, so "push --to
  // --help" shows the help of push; an unknown command, or an unknown option before the command
  // word, is refused even when help is asked for.
  if (P.UnknownOption)
    Refuse("unknown option " + *P.UnknownOption);
  if (P.CommandAt && !FindCommand(P.Words[*P.CommandAt]))
    Refuse("unknown command '" + P.Words[*P.CommandAt] + "'");
  if (P.Help || (P.CommandAt && P.Words[*P.CommandAt] == "help"))
    return HelpOf(P);
  if (P.MissingValue)
    Refuse(*P.MissingValue);
  TParser Parser;
  // CLI11 takes the words of a vector from its back, so they are handed over in reverse.
  std::vector<std::string> Reversed(P.Words.rbegin(), P.Words.rend());
  Parser.App.parse(Reversed);
  const TCommandDecl* C = nullptr;
  for (const auto& [Name, Sub] : Parser.Commands)
    if (Sub->parsed())
      C = FindCommand(Name);
  TCliArguments A;
  if (!C) {
    if (Parser.Globals["--version"]->count() == 0)
      Refuse("a command is needed");
    A.Version = true;
    return A;
  }
  A.Command = C->Name;
  // Leftovers are judged before the values, so an unknown option is reported ahead of, say, a bad
  // number for --retries.
  if (const std::vector<std::string> Left = LeftOver(Parser, Parser.Commands[C->Name]); !Left.empty())
    RefuseLeftOver(P, Left, C);
  auto& Own = Parser.Own[C->Name];
  // Options are applied in the order of the table, not of the command line, so of two bad values
  // the one higher in the table is reported. An option of another command has no entry in Own and
  // is passed over.
  for (const TOptionDecl& O : OptionTable()) {
    const CLI::Option* Opt = O.Global ? Parser.Globals[O.Name] : Own.count(O.Name) ? Own[O.Name] : nullptr;
    if (Opt && Opt->count() > 0)
      TakeOption(A, *C, O, *Opt);
  }
  TakeOperand(A, *C, Parser.Operands.count(C->Name) ? Parser.Operands[C->Name] : nullptr);
  // Rules between options come last, when the fields they compare are filled in.
  if (C->Check)
    C->Check(A);
  return A;
}

} // namespace

int TOptionDecl::Arity() const {
  if (ValueNames.empty())
    return 0;
  // "PACKAGE ID" holds one blank, so 2; "URL|direct" holds none, so 1.
  return static_cast<int>(std::count(ValueNames.begin(), ValueNames.end(), ' ')) + 1;
}

// The tables are built during static initialisation, so initialisers in other units must not rely
// on them.
const std::vector<TOptionDecl>& OptionTable() {
  return Options;
}

const std::vector<TCommandDecl>& CommandTable() {
  return Commands;
}

// Matches the full name with its dashes, so "-h" is not found. The pointer goes into a table that
// lives as long as the program and may be kept.
const TOptionDecl* FindOption(std::string_view Name) {
  const auto It =
      std::find_if(Options.begin(), Options.end(), [&](const TOptionDecl& O) { return O.Name == Name; });
  return It == Options.end() ? nullptr : &*It;
}

const TCommandDecl* FindCommand(std::string_view Name) {
  const auto It =
      std::find_if(Commands.begin(), Commands.end(), [&](const TCommandDecl& C) { return C.Name == Name; });
  return It == Commands.end() ? nullptr : &*It;
}

TCliArguments ParseCommandLine(const std::vector<std::string>& Args) {
  // Run here as well as in Parse, so that the command is known when Parse throws. An unknown
  // command word leaves it empty, and UsageErrorText then shows the general usage.
  const TFirstPass P = FirstPass(Args);
  const std::string Command =
      P.CommandAt && FindCommand(P.Words[*P.CommandAt]) ? P.Words[*P.CommandAt] : std::string();
  try {
    return Parse(Args);
  } catch (TUsageError& E) {
    // Caught by reference: the plain throw passes on the same object, now with the command in it.
    E.Command = Command;
    throw;
  } catch (const CLI::ParseError& E) {
    // CLI11's own parse errors become usage errors too, so that the caller can handle both as one
    // type.
    throw TUsageError{Command, E.what()};
  }
}

std::string UsageErrorText(const TUsageError& E) {
  const TCommandDecl* C = E.Command.empty() ? nullptr : FindCommand(E.Command);
  if (!C)
    return "kvnotify: " + E.Message + "\nusage: kvnotify [OPTIONS] COMMAND [ARGUMENTS]\n" +
           "Try 'kvnotify --help' for more.\n";
  return "kvnotify " + std::string(C->Name) + ": " + E.Message + "\nusage: kvnotify [OPTIONS] " +
         std::string(C->Usage) + "\nTry 'kvnotify help " + std::string(C->Name) + "' for more.\n";
}

} // namespace kvcli
