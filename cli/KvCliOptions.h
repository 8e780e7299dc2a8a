// kvnotify's command line: every command with the options it takes, declared once in one table, and
// the parser that reads a command line into TCliArguments or refuses it with one usage error. The
// help texts, the bash completion and the manual page's option lists are all made from the same table
// (see KvCliHelp.h), so that none of them can promise an option the parser does not know.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvcli {

constexpr int ExitUsage = 64;

/// A wrong command line: Message, then the usage of Command (the overview's when empty), exit 64.
struct TUsageError {
  std::string Command;
  std::string Message;
};

/// The options that shape every exchange of one run, whatever the command: --proxy URL|direct and
/// --timeout SECONDS.
struct TTransportOptions {
  std::optional<std::string> Proxy;
  std::optional<unsigned long> Timeout;

  bool operator==(const TTransportOptions&) const = default;
};

/// A command line as read: plain values, checked against each other, nothing sent yet.
struct TCliArguments {
  std::string Command;  ///< empty only with Help or Version
  bool Help = false;    ///< show the help of Command (the overview when empty)
  bool Version = false; ///< show the version

  std::optional<std::string> TokenFile, ApiOrigin, CAFile, Outbox;
  TTransportOptions Transport;

  std::optional<std::string> Text; ///< send, push, broadcast: the text; none or "-" for standard input
  std::vector<std::string> To;     ///< push: recipients from --to, in order
  std::optional<std::string> ToFile;
  std::string Thumbnail, Fullsize, ImageFile;
  int StickerPackageId = 0;
  int StickerId = 0;
  int Retries = 2;
  bool Queue = false;
  bool DryRun = false;

  int MaxWait = 60;                 ///< flush
  std::optional<std::string> Drop;  ///< queue
  bool Failed = false;              ///< queue
  std::string Id;                   ///< requeue
  std::optional<std::string> Topic; ///< help: the command to explain

  bool operator==(const TCliArguments&) const = default;
};

/// What a completion offers as an option's value.
enum class TValueKind { None, File, Folder, Url, Proxy, Number, Word, WaitingId, FailedId };

/// One option: its name, the names of its values (none for a flag), what the values are, whether it
/// may come before the command word, whether it may be given more than once, and what it does.
struct TOptionDecl {
  std::string_view Name;
  std::string_view ValueNames; ///< "PACKAGE ID": two values; empty: a flag
  TValueKind Kind = TValueKind::None;
  bool Global = false;
  bool Repeatable = false;
  std::string_view Help;
  /// Takes the option's values into the arguments; refuses a bad value with TUsageError.
  void (*Apply)(TCliArguments& A, const std::vector<std::string>& Values) = nullptr;
  /// What the manual page says beyond Help.
  std::string_view More = {};

  int Arity() const;
};

/// An option as one command takes it; Help, when given, says what it does there instead.
struct TCommandOption {
  std::string_view Name;
  std::string_view Help = {};
};

/// One command: its word, what follows the options (empty, "[TEXT]", "ID"...), one line for the
/// overview, a paragraph for its own help, the options it takes in the order they are shown, and the
/// rules about how they go together.
struct TCommandDecl {
  std::string_view Name;
  std::string_view Usage; ///< the synopsis after "kvnotify "
  std::string_view Operand;
  std::string_view Summary;
  std::string_view Description;
  std::vector<TCommandOption> Options;
  /// Refuses, with TUsageError, options that are missing or do nothing together.
  void (*Check)(const TCliArguments& A) = nullptr;
  bool OperandRequired = false;
};

/// The options, each once.
const std::vector<TOptionDecl>& OptionTable();
/// The commands, in the order the overview shows them.
const std::vector<TCommandDecl>& CommandTable();
const TOptionDecl* FindOption(std::string_view Name);
const TCommandDecl* FindCommand(std::string_view Name);

/// Reads Args (the command line without the program's name). Raises TUsageError.
TCliArguments ParseCommandLine(const std::vector<std::string>& Args);

/// What kvnotify writes to standard error for E: "kvnotify push: ..." (or "kvnotify: ..."), the usage
/// of its command and where to find more.
std::string UsageErrorText(const TUsageError& E);

} // namespace kvcli
