/*
 * Renders the tables behind CommandTable and OptionTable as text: two help screens, a bash script
 * and the option lists of the manual page. Each public function walks the tables afresh and
 * returns one string; nothing is printed or kept between calls. The script is a chain of fragments
 * that are valid bash only when joined in order, since a case opened in one is closed in another.
 * FindOption's result is dereferenced untested, so a command may name just those options that the
 * option table holds.
 */
#include "KvCliHelp.h"

#include <algorithm>
#include <map>

namespace kvcli {

namespace {

constexpr size_t Width = 100;
constexpr size_t HelpColumn = 24;

/// Text broken into lines of at most Width columns at blanks; every line after the first is
/// indented to Indent, and the first is expected to begin at column Start.
std::string Wrap(std::string_view Text, size_t Start, size_t Indent) {
  std::string Out;
  size_t Column = Start;
  while (!Text.empty()) {
    const size_t Blank = Text.find(' ');
    const std::string_view Word = Text.substr(0, Blank);
    // The first test leaves a word that already begins an indented line where it is, so one too
    // long for the line runs past Width. From column 95 a word of 4 letters fits (95 + 1 + 4 =
    // 100), one of 5 moves to the next line.
    if (Column > Indent && Column + 1 + Word.size() > Width) {
      Out += '\n' + std::string(Indent, ' ');
      Column = Indent;
    } else if (Column > Start || (Column == Start && !Out.empty())) {
      Out += ' ';
      ++Column;
    }
    Out += Word;
    Column += Word.size();
    // Without the test for npos the loop would not end: npos + 1 is 0, and the same text would be
    // read again.
    Text = Blank == std::string_view::npos ? std::string_view() : Text.substr(Blank + 1);
  }
  return Out;
}

/// "  --sticker PACKAGE ID    a sticker, ..." with the help wrapped under its column.
std::string OptionLine(const TOptionDecl& O, std::string_view Help) {
  std::string Left = "  " + std::string(O.Name == "--help" ? "-h, --help" : O.Name);
  if (!O.ValueNames.empty())
    Left += " " + std::string(O.ValueNames);
  // "  --sticker PACKAGE ID" is 22 wide: 22 + 2 is not over 24, so two blanks bring it to
  // HelpColumn. From 23 on the gap is a fixed two blanks and the help begins further right.
  Left += Left.size() + 2 > HelpColumn ? std::string("  ") : std::string(HelpColumn - Left.size(), ' ');
  return Left + Wrap(Help, Left.size(), HelpColumn) + '\n';
}

std::string_view HelpOf(const TCommandOption& Use, const TOptionDecl& O) {
  return Use.Help.empty() ? O.Help : Use.Help;
}

std::string Capitalised(std::string_view Help) {
  std::string S(Help);
  if (!S.empty() && S[0] >= 'a' && S[0] <= 'z')
    S[0] = static_cast<char>(S[0] - 'a' + 'A');
  return S + ".";
}

/// "*--sticker* _PACKAGE_ _ID_" in scdoc.
std::string ManOptionName(const TOptionDecl& O) {
  std::string Out = "*" + std::string(O.Name) + "*";
  std::string_view Values = O.ValueNames;
  while (!Values.empty()) {
    const size_t Blank = Values.find(' ');
    const std::string_view Value = Values.substr(0, Blank);
    // Compares with the value name exactly as the option table spells it: direct is a word to
    // type, so it is set bold and not as a placeholder.
    if (Value == "URL|direct")
      Out += " _URL_|*direct*";
    else
      Out += " _" + std::string(Value) + "_";
    Values = Blank == std::string_view::npos ? std::string_view() : Values.substr(Blank + 1);
  }
  return Out;
}

/// Text as the indented paragraph under a term of the manual page (a tab is 8 columns there): every
/// line begins with a tab.
std::string ManParagraph(std::string_view Text) {
  // Start and indent of 8 make Wrap count the tab's width. Then each line break with its 8 blanks,
  // 9 characters, becomes a line break and a tab, which no longer matches, so the search ends.
  std::string Out = "\t" + Wrap(Text, 8, 8);
  for (size_t At; (At = Out.find("\n        ")) != std::string::npos;)
    Out.replace(At, 9, "\n\t");
  return Out;
}

std::string Join(const std::vector<std::string>& Words, std::string_view Between) {
  std::string Out;
  for (const std::string& W : Words)
    Out += (Out.empty() ? "" : std::string(Between)) + W;
  return Out;
}

/// The commands that take Option, or "every command" when all that take options do.
std::string TakenBy(std::string_view Option) {
  // help has no options and is not counted, so it cannot keep an option from being "every
  // command". --timeout stands in all nine rows that have options; --proxy is missing from queue
  // and requeue, so its commands are named.
  std::vector<std::string> Names;
  size_t WithOptions = 0;
  for (const TCommandDecl& C : CommandTable()) {
    WithOptions += C.Options.empty() ? 0 : 1;
    if (std::any_of(C.Options.begin(), C.Options.end(),
                    [&](const TCommandOption& U) { return U.Name == Option; }))
      Names.push_back("*" + std::string(C.Name) + "*");
  }
  return Names.size() == WithOptions ? "every command" : Join(Names, ", ");
}

// Global options are left to ManOptionLists, which describes them once. A command with nothing
// else, such as status, yields an empty string and so no heading.
std::string ManSection(const TCommandDecl& C) {
  std::string Out;
  for (const TCommandOption& Use : C.Options) {
    const TOptionDecl& O = *FindOption(Use.Name);
    if (!O.Global)
      Out += ManOptionName(O) + "\n" +
             ManParagraph(Capitalised(HelpOf(Use, O)) + (O.More.empty() ? "" : " ") + std::string(O.More)) +
             "\n\n";
  }
  if (Out.empty())
    return Out;
  std::string Title(C.Name);
  // "bot-info" becomes "BOT INFO". Clearing bit 0x20 makes capitals of a to z but would turn the
  // dash, 0x2D, into 0x0D, so the dash is handled first.
  std::transform(Title.begin(), Title.end(), Title.begin(),
                 [](char Ch) { return Ch == '-' ? ' ' : Ch & ~0x20; });
  return "# " + Title + " OPTIONS\n\n" + Out;
}

/// The words of the completion's case patterns: options whose values are of kind Kind.
std::string OptionsOfKind(std::initializer_list<TValueKind> Kinds) {
  // " | " separates alternatives in a bash case. Each set of kinds that ValueCases asks for needs
  // at least one option in the table, as bash rejects an empty pattern.
  std::vector<std::string> Names;
  for (const TOptionDecl& O : OptionTable())
    if (std::find(Kinds.begin(), Kinds.end(), O.Kind) != Kinds.end())
      Names.emplace_back(O.Name);
  return Join(Names, " | ");
}

std::string CompletionWords(const TCommandDecl& C) {
  std::vector<std::string> Words;
  for (const TCommandOption& Use : C.Options)
    Words.emplace_back(Use.Name);
  return Join(Words, " ");
}

std::vector<std::string> CommandWords() {
  std::vector<std::string> Names;
  for (const TCommandDecl& C : CommandTable())
    Names.emplace_back(C.Name);
  return Names;
}

std::string TopLevelWords() {
  std::vector<std::string> Words = CommandWords();
  for (const TOptionDecl& O : OptionTable())
    if (O.Global)
      Words.emplace_back(O.Name);
  return Join(Words, " ");
}

std::string CommandCases() {
  std::string Out;
  for (const TCommandDecl& C : CommandTable())
    if (!C.Options.empty())
      Out += "    " + std::string(C.Name) + ") options=\"" + CompletionWords(C) + "\" ;;\n";
  return Out;
}

// Ends inside an open case on the previous word, which ValueCases continues and closes.
// _kvnotify_ids runs the program itself and passes on an --outbox found earlier on the line, so
// that the ids offered come from that outbox.
const char* const CompletionHead = R"SH(# bash completion for kvnotify
# Made by kvnotify_doc completion from kvnotify's table of options; a test compares the two.
# Self-contained (compgen only), so it also works without the bash-completion package's helpers.
_kvnotify_ids() { # the ids that `kvnotify [--outbox DIR] queue ARGS` lists
  local outbox=() i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      --outbox) outbox=(--outbox "${COMP_WORDS[i + 1]}") ;;
      --outbox=*) outbox=("${COMP_WORDS[i]}") ;;
    esac
  done
  COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" "${outbox[@]}" queue "$@" 2> /dev/null | cut -d ' ' -f 1)" -- "$cur"))
}
_kvnotify() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="${COMP_WORDS[COMP_CWORD - 1]}"
  local prevprev=""
  if [ "$COMP_CWORD" -ge 2 ]; then prevprev="${COMP_WORDS[COMP_CWORD - 2]}"; fi
  COMPREPLY=()

  case "$prev" in
)SH";

} // namespace

std::string OverviewHelp() {
  std::string Out =
      "usage: kvnotify [OPTIONS] COMMAND [ARGUMENTS]\n\n"
      "Sends notifications through LINE Notify (or a relay) or LINE's Messaging API; prints the "
      "reply.\n\nCommands:\n";
  // The name column is 12 wide: broadcast, 9 letters, gets 3 blanks. With a name over 12 the
  // unsigned difference would wrap to a huge count and the string's constructor would throw.
  for (const TCommandDecl& C : CommandTable())
    Out += "  " + std::string(C.Name) + std::string(12 - C.Name.size(), ' ') + std::string(C.Summary) + '\n';
  Out += "\nOptions, before or after the command word (each command takes those it names):\n";
  for (const TOptionDecl& O : OptionTable())
    if (O.Global)
      Out += OptionLine(O, O.Help);
  Out += "\nThe token never comes from an argument: --token-file, else KV_LINE_NOTIFY_TOKEN or the token\n"
         "store Kv1.cfg ($XDG_CONFIG_HOME/KvLineNotify), or KV_LINE_CHANNEL_TOKEN for the Messaging API.\n"
         "Exit status: 0 delivered, 1 refused by the service, 2 failed, 64 usage error or refused input,\n"
         "75 kept in the outbox, 74 not kept. 'kvnotify help COMMAND' shows a command's options; man\n"
         "kvnotify has all.\n";
  return Out;
}

std::string CommandHelp(const TCommandDecl& C) {
  std::string Out = "usage: kvnotify [OPTIONS] " + std::string(C.Usage) + "\n\n" +
                    std::string(C.Description) + "\n\nOptions:\n";
  for (const TCommandOption& Use : C.Options) {
    const TOptionDecl& O = *FindOption(Use.Name);
    Out += OptionLine(O, HelpOf(Use, O));
  }
  // No row of the command table lists --help, though Takes accepts it for each command, so it is
  // added here.
  return Out + OptionLine(*FindOption("--help"), "show this help");
}

/// The completion's cases for the word after an option that takes a value.
std::string ValueCases() {
  // Each branch returns, so the script goes on past this case just when the previous word is none
  // of these options. For --proxy the trailing blank is suppressed unless direct is the sole
  // match, since the other matches are beginnings to type on from.
  return "    " + OptionsOfKind({TValueKind::File}) + R"SH()
      compopt -o filenames 2> /dev/null
      local IFS=$'\n' # file names may hold blanks
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    )SH" +
         OptionsOfKind({TValueKind::Folder}) +
         R"SH()
      compopt -o filenames 2> /dev/null
      local IFS=$'\n'
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    )SH" +
         OptionsOfKind({TValueKind::Url}) +
         R"SH()
      COMPREPLY=($(compgen -W 'https://' -- "$cur"))
      compopt -o nospace 2> /dev/null
      return
      ;;
    )SH" +
         OptionsOfKind({TValueKind::Proxy}) +
         R"SH()
      COMPREPLY=($(compgen -W 'direct http:// https:// socks5h://' -- "$cur"))
      if [ "${COMPREPLY[*]}" != direct ]; then compopt -o nospace 2> /dev/null; fi
      return
      ;;
    )SH" +
         OptionsOfKind({TValueKind::WaitingId}) +
         R"SH()
      _kvnotify_ids
      return
      ;;
    )SH" +
         OptionsOfKind({TValueKind::Number, TValueKind::Word}) +
         R"SH()
      return # a number or an ID
      ;;
  esac
)SH";
}

std::string BashCompletion() {
  // The previous word covers the first sticker number, the word before it the second. The line for
  // requeue ends in ;;& so that bash goes on testing patterns: a word beginning with a dash then
  // reaches requeue's line from CommandCases, which must therefore come later.
  return std::string(CompletionHead) + ValueCases() + R"SH(  if [ "$prevprev" = "--sticker" ]; then
    return # a sticker number
  fi

  local command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      )SH" +
         Join(CommandWords(), " | ") +
         R"SH()
        command="${COMP_WORDS[i]}"
        break
        ;;
    esac
  done

  local options=""
  case "$command" in
    "") options=")SH" +
         TopLevelWords() +
         R"SH(" ;;
    help) options=")SH" +
         Join(CommandWords(), " ") + R"SH(" ;;
    requeue) if [[ "$cur" != -* ]]; then _kvnotify_ids --failed; return; fi ;;&
)SH" + CommandCases() +
         R"SH(  esac
  COMPREPLY=($(compgen -W "$options" -- "$cur"))
}
complete -F _kvnotify kvnotify
)SH";
}

std::string ManOptionLists() {
  std::string Out = ManBlockBegin;
  Out += "\n# OPTIONS\n\nThese go before or after the command word, with the commands named.\n\n";
  // --help and --version are written out below: no command lists them, so TakenBy would return an
  // empty string and the sentence would end in "For .".
  for (const TOptionDecl& O : OptionTable())
    if (O.Global && O.Name != "--help" && O.Name != "--version")
      Out += ManOptionName(O) + "\n" +
             ManParagraph(Capitalised(O.Help) + (O.More.empty() ? "" : " ") + std::string(O.More) + " For " +
                          TakenBy(O.Name) + ".") +
             "\n\n";
  Out += "*-h*, *--help*\n\tShows the overview, or with a command its help.\n\n";
  Out += "*--version*\n\tShows the version.\n\n";
  for (const TCommandDecl& C : CommandTable())
    Out += ManSection(C);
  return Out + ManBlockEnd;
}

} // namespace kvcli
