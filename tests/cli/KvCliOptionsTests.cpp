// kvnotify's command line read in-process: each row an argument list and the options it gives, or the
// usage error it gets (its command and message); then the text around a usage error, the help made
// from the table, and the table's own consistency.
#include "KvCliHelp.h"
#include "KvCliOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

using namespace kvcli;

namespace {

/// The words of Line split at blanks ("" stands for an empty word).
std::vector<std::string> Words(const std::string& Line) {
  // Reading with >> makes a run of blanks count as one and gives an empty list for an empty Line,
  // which is how the "" row asks for a run without arguments. An argument with a blank inside
  // cannot be written this way; a test that needs one passes its list to ParseCommandLine
  // directly.
  std::vector<std::string> Out;
  std::istringstream In(Line);
  // A word turns into the empty argument when it is exactly two quote characters. Quotes are not
  // interpreted otherwise, so --api-origin= reaches the parser with its empty value after the
  // equals sign.
  for (std::string W; In >> W;)
    Out.push_back(W == "\"\"" ? std::string() : W);
  return Out;
}

// A row names just the fields its line changes. Since the whole structure is compared, the fields
// it leaves out are held to their defaults too: {"send"} also demands that Text stays as a default
// TCliArguments has it.
struct TAccepted {
  const char* Line;
  std::function<void(TCliArguments&)> Expect; ///< changes the defaults into what Line gives
};

using A_ = TCliArguments;

// The comparison is as thorough as the operator== of TCliArguments: a new field is checked by
// these rows only if that operator compares it.
TEST(KvCliOptions, CommandLinesGiveTheirOptions) {
  // The help rows fix a precedence: -h wins over an unknown option (-h push --no-such-option),
  // over a missing value (push --to -h) and over push's need for a recipient (push --help). After
  // -- it loses that meaning, so send -- -h sends the text -h.
  const TAccepted Cases[] = {
      {"send hi", [](A_& A) { A.Command = "send", A.Text = "hi"; }},
      {"send", [](A_& A) { A.Command = "send"; }},
      {"send -", [](A_& A) { A.Command = "send", A.Text = "-"; }},
      {"--proxy direct send --timeout=5 hi",
       [](A_& A) {
         // The braces fill Proxy, then Timeout. The row has one option before the command word
         // with its value as the next word, and one after it joined by an equals sign; both places
         // and both spellings must end in the same Transport.
         A.Command = "send", A.Transport = {"direct", 5}, A.Text = "hi";
       }},
      {"send --proxy=socks5h://p:1080 hi",
       [](A_& A) { A.Command = "send", A.Transport.Proxy = "socks5h://p:1080", A.Text = "hi"; }},
      {"send --proxy p.test:3128 hi",
       [](A_& A) { A.Command = "send", A.Transport.Proxy = "p.test:3128", A.Text = "hi"; }},
      {"send --api-origin= hi", [](A_& A) { A.Command = "send", A.ApiOrigin = "", A.Text = "hi"; }},
      {"send --api-origin \"\" hi", [](A_& A) { A.Command = "send", A.ApiOrigin = "", A.Text = "hi"; }},
      {"send -- --queue", [](A_& A) { A.Command = "send", A.Text = "--queue"; }},
      {"send -- -h", [](A_& A) { A.Command = "send", A.Text = "-h"; }},
      {"send status", [](A_& A) { A.Command = "send", A.Text = "status"; }},
      {"send --sticker 1 2 --thumbnail https://t --fullsize=https://f --image-file i.png x",
       [](A_& A) {
         // --sticker consumes the two words after it, in order: 1 becomes the package id and 2 the
         // sticker id. The x at the end is then still free to be the text.
         A.Command = "send", A.StickerPackageId = 1, A.StickerId = 2, A.Thumbnail = "https://t",
         A.Fullsize = "https://f", A.ImageFile = "i.png", A.Text = "x";
       }},
      {"send --sticker 0 2147483647", [](A_& A) { A.Command = "send", A.StickerId = 2147483647; }},
      {"--outbox /o send --queue x",
       [](A_& A) { A.Command = "send", A.Outbox = "/o", A.Queue = true, A.Text = "x"; }},
      {"--token-file t --ca-file c.pem --api-origin https://a status",
       [](A_& A) { A.Command = "status", A.TokenFile = "t", A.CAFile = "c.pem", A.ApiOrigin = "https://a"; }},
      {"push --to U1 --to=C2 hi",
       [](A_& A) {
         // --to may be repeated and adds to the list in the order given, whereas a second --proxy
         // or --drop is refused as given more than once.
         A.Command = "push", A.To = {"U1", "C2"}, A.Text = "hi";
       }},
      {"push --to-file ids.txt", [](A_& A) { A.Command = "push", A.ToFile = "ids.txt"; }},
      {"push --to U1 --retries 0 --dry-run x",
       [](A_& A) { A.Command = "push", A.To = {"U1"}, A.Retries = 0, A.DryRun = true, A.Text = "x"; }},
      {"push --to U1 --queue --outbox o x",
       [](A_& A) { A.Command = "push", A.To = {"U1"}, A.Queue = true, A.Outbox = "o", A.Text = "x"; }},
      {"push --queue --to U1 --to C2 --to-file ids.txt x",
       [](A_& A) {
         // Recipients from --to and from --to-file go together, neither replacing the other. The
         // test creates no ids.txt, so the parser has to keep the path without needing the file to
         // be there.
         A.Command = "push", A.To = {"U1", "C2"}, A.ToFile = "ids.txt", A.Queue = true, A.Text = "x";
       }},
      {"broadcast --dry-run hello",
       [](A_& A) { A.Command = "broadcast", A.DryRun = true, A.Text = "hello"; }},
      {"quota --timeout 31622400", [](A_& A) { A.Command = "quota", A.Transport.Timeout = 31622400; }},
      {"bot-info", [](A_& A) { A.Command = "bot-info"; }},
      {"flush --max-wait 0 --token-file t",
       [](A_& A) { A.Command = "flush", A.MaxWait = 0, A.TokenFile = "t"; }},
      {"--outbox o queue --drop 20261215213344000001-0a1b2c3d",
       [](A_& A) { A.Command = "queue", A.Outbox = "o", A.Drop = "20261215213344000001-0a1b2c3d"; }},
      {"queue --failed", [](A_& A) { A.Command = "queue", A.Failed = true; }},
      {"requeue 20261215213344000001-0a1b2c3d --outbox o",
       [](A_& A) { A.Command = "requeue", A.Id = "20261215213344000001-0a1b2c3d", A.Outbox = "o"; }},
      {"--version", [](A_& A) { A.Version = true; }},
      {"--help", [](A_& A) { A.Help = true; }},
      {"help", [](A_& A) { A.Help = true; }},
      {"help push", [](A_& A) { A.Help = true, A.Command = "push"; }},
      {"push --help", [](A_& A) { A.Help = true, A.Command = "push"; }},
      {"flush --help", [](A_& A) { A.Help = true, A.Command = "flush"; }},
      {"queue -h", [](A_& A) { A.Help = true, A.Command = "queue"; }},
      {"-h push --no-such-option", [](A_& A) { A.Help = true, A.Command = "push"; }},
      {"push --to -h", [](A_& A) { A.Help = true, A.Command = "push"; }},
  };
  for (const TAccepted& C : Cases) {
    SCOPED_TRACE(C.Line);
    // Made anew for every row, so that what one Expect sets cannot leak into the next comparison.
    TCliArguments Expected;
    C.Expect(Expected);
    // A refusal is caught per row. Left to escape, the exception would end the test body and the
    // rows after it would not run.
    try {
      const TCliArguments Got = ParseCommandLine(Words(C.Line));
      // A mismatch prints the command alone; the traced line tells which row's fields to compare
      // by hand.
      EXPECT_TRUE(Got == Expected) << "command '" << Got.Command << "'";
    } catch (const TUsageError& E) {
      ADD_FAILURE() << "refused: " << E.Command << ": " << E.Message;
    }
  }
}

// Both strings are compared in full, so rewording a message in the parser means changing its row
// here. Command is known even when the fault stands before it: --frob send x is reported under
// send. An unknown command word gives "", but help frob is reported under help.
struct TRefused {
  const char* Line;
  const char* Command; ///< the command whose usage follows the message ("" for the overview's)
  const char* Message;
};

TEST(KvCliOptions, WrongCommandLinesGetOneUsageError) {
  // Several rows pin a boundary. A word such as --queue is not taken as a value (push --to --queue
  // hi lacks one), yet -1 after --sticker is taken and then refused as a number. 2147483648 is one
  // above the highest sticker number, and 99999999999999999999 exceeds 64 bits, so it must be
  // refused as out of range, not wrapped into it.
  const TRefused Cases[] = {
      {"", "", "a command is needed"},
      {"--proxy direct", "", "a command is needed"},
      {"bogus", "", "unknown command 'bogus'"},
      {"Push --to U1", "", "unknown command 'Push'"},
      {"--frob send x", "send", "unknown option --frob"},
      {"send --no-such-option x", "send", "unknown option --no-such-option"},
      {"send --queue=yes x", "send", "--queue takes no value"},
      {"flush --bogus=1", "flush", "unknown option --bogus"},
      {"send a b", "send", "unexpected argument 'b'"},
      {"send -- a -b", "send", "unexpected argument '-b'"},
      {"status x", "status", "unexpected argument 'x'"},
      {"send --sticker 1", "send", "--sticker needs two values"},
      {"send --sticker 1 --queue", "send", "--sticker needs two values"},
      {"send --sticker one 2", "send", "--sticker takes two whole numbers from 0 to 2147483647, got 'one'"},
      {"send --sticker 1 2147483648", "send",
       "--sticker takes two whole numbers from 0 to 2147483647, got '2147483648'"},
      {"send --sticker +1 2", "send", "--sticker takes two whole numbers from 0 to 2147483647, got '+1'"},
      {"send --sticker -1 2", "send", "--sticker takes two whole numbers from 0 to 2147483647, got '-1'"},
      {"status --sticker 1 2", "status", "--sticker is not an option of status"},
      {"--api-origin https://x flush", "flush", "--api-origin is not an option of flush"},
      {"flush --ca-file c", "flush", "--ca-file is not an option of flush"},
      {"queue --proxy direct", "queue", "--proxy is not an option of queue"},
      {"send --version", "send", "--version is not an option of send"},
      {"--to U1 push hi", "push", "--to goes after the command word push"},
      {"--queue send hi", "send", "--queue goes after the command word send"},
      {"push hi", "push", "a recipient is needed: --to ID or --to-file PATH"},
      {"push --image-file i.png --to U1 hi", "push", "--image-file is not an option of push"},
      {"push --to", "push", "--to needs a value"},
      {"push --to --queue hi", "push", "--to needs a value"},
      {"status --proxy", "status", "--proxy needs a value"},
      {"push --to U1 --thumbnail https://t hi", "push", "an image needs both --thumbnail and --fullsize"},
      {"push --to U1 --retries 10 hi", "push", "--retries takes a whole number from 0 to 9, got '10'"},
      {"push --to U1 --dry-run --queue hi", "push", "--queue does nothing with --dry-run: nothing is sent"},
      {"push --to U1 --outbox o hi", "push", "--outbox does nothing without --queue"},
      {"send --outbox o hi", "send", "--outbox does nothing without --queue"},
      {"--outbox o send hi", "send", "--outbox does nothing without --queue"},
      {"queue --drop A --drop B", "queue", "--drop is given more than once"},
      {"queue --drop A --failed", "queue",
       "--drop removes a notification that waits; it does not go with --failed"},
      {"--token-file a send --token-file=b x", "send", "--token-file is given more than once"},
      {"send --queue --queue x", "send", "--queue is given more than once"},
      {"flush --drop 1", "flush", "--drop is not an option of flush"},
      {"flush extra", "flush", "unexpected argument 'extra'"},
      {"flush --max-wait 10000", "flush",
       "--max-wait takes a whole number of seconds from 0 to 9999, got '10000'"},
      {"flush --max-wait \"\"", "flush", "--max-wait takes a whole number of seconds from 0 to 9999, got ''"},
      {"--timeout 0 status", "status",
       "--timeout takes a whole number of seconds from 1 to 31622400, got '0'"},
      {"--timeout 5s status", "status",
       "--timeout takes a whole number of seconds from 1 to 31622400, got '5s'"},
      {"--timeout 0x10 status", "status",
       "--timeout takes a whole number of seconds from 1 to 31622400, got '0x10'"},
      {"--timeout 99999999999999999999 status", "status",
       "--timeout takes a whole number of seconds from 1 to 31622400, got '99999999999999999999'"},
      {"--proxy ftp://x send hi", "send",
       "--proxy ftp://x: libcurl speaks no ftp:// proxy (http, https, socks4, socks4a, socks5, socks5h; or "
       "direct)"},
      // The address is shown without a password, or not at all where one may hide in it.
      {"--proxy ftp://alice:s3c/r@t@x send hi", "send",
       "--proxy ftp://x: libcurl speaks no ftp:// proxy (http, https, socks4, socks4a, socks5, socks5h; or "
       "direct)"},
      {"--proxy alice:s3cret@x://y send hi", "send",
       "--proxy: libcurl speaks no such proxy (http, https, socks4, socks4a, socks5, socks5h; or direct)"},
      {"--proxy SOCKS5H://p:1 --proxy=x send hi", "send", "--proxy is given more than once"},
      {"requeue", "requeue", "ID is needed"},
      // An id of the wrong form: nothing in any outbox can have it.
      {"requeue \"\"", "requeue", "'' is not a notification's id (see kvnotify queue)"},
      {"requeue ../x", "requeue", "'../x' is not a notification's id (see kvnotify queue)"},
      {"queue --drop 1-a", "queue", "'1-a' is not a notification's id (see kvnotify queue)"},
      {"requeue a b", "requeue", "unexpected argument 'b'"},
      {"help frob", "help", "unknown command 'frob'"},
      {"frob --help", "", "unknown command 'frob'"},
  };
  for (const TRefused& C : Cases) {
    SCOPED_TRACE(C.Line);
    try {
      const TCliArguments Got = ParseCommandLine(Words(C.Line));
      // Reached when the parser did not throw. The failure is recorded and the loop goes on to the
      // next row.
      ADD_FAILURE() << "accepted, command '" << Got.Command << "'";
    } catch (const TUsageError& E) {
      // Checked apart from the message, because a text like "unknown option --no-such-option" does
      // not say which command it belongs to, and UsageErrorText chooses the usage line by Command.
      EXPECT_EQ(E.Command, C.Command);
      EXPECT_EQ(E.Message, C.Message);
    }
  }
}

// Numbers given with blanks cannot come from a shell's word splitting, but from a script's quoting.
TEST(KvCliOptions, NumbersAreWholeDigitsOnly) {
  // These are forms that a lenient conversion lets through: strtol skips leading blanks, takes a
  // plus sign, and stops quietly after the 5 of "5.0" or the 1 of "1e3".
  for (const char* Bad : {" 5", "5 ", "+5", "5.0", "1e3", ""}) {
    SCOPED_TRACE(std::string("'") + Bad + "'");
    // The list is passed as it is, since Words would strip the blanks under test. Any usage error
    // satisfies this check; the call after the loop shows that the same list is accepted once the
    // number is good.
    EXPECT_THROW(ParseCommandLine({"push", "--to", "U1", "--retries", Bad, "x"}), TUsageError);
  }
  // A leading zero does not mean octal, where 09 would be invalid. The range 0 to 9 applies to the
  // value, not to the number of digits.
  EXPECT_EQ(ParseCommandLine({"push", "--to", "U1", "--retries", "09", "x"}).Retries, 9);
}

TEST(KvCliOptions, UsageErrorNamesTheCommandAndShowsItsUsage) {
  EXPECT_EQ(UsageErrorText({"flush", "unknown option --api-origin"}),
            "kvnotify flush: unknown option --api-origin\n"
            "usage: kvnotify [OPTIONS] flush [--max-wait SECONDS]\n"
            "Try 'kvnotify help flush' for more.\n");
  // With an empty Command the prefix has no command name, the usage is the general one, and the
  // hint points to --help instead of help and a command.
  EXPECT_EQ(UsageErrorText({"", "unknown command 'Push'"}), "kvnotify: unknown command 'Push'\n"
                                                            "usage: kvnotify [OPTIONS] COMMAND [ARGUMENTS]\n"
                                                            "Try 'kvnotify --help' for more.\n");
}

TEST(KvCliOptions, HelpComesFromTheTable) {
  const std::string Overview = OverviewHelp();
  // Counts line ends, so the overview may have at most 33 lines; the text is printed when it grows
  // past that.
  EXPECT_LE(std::count(Overview.begin(), Overview.end(), '\n'), 33) << Overview;
  for (const TCommandDecl& C : CommandTable()) {
    SCOPED_TRACE(C.Name);
    // The line end and two blanks in front tie the match to the start of a table line, so the line
    // of requeue cannot pass for that of queue.
    EXPECT_NE(Overview.find("\n  " + std::string(C.Name) + " "), std::string::npos);
    const std::string Help = CommandHelp(C);
    // rfind from position 0 can match at the very start only, which makes this a starts-with test.
    // The line end in the pattern demands that the usage fills the whole first line.
    EXPECT_EQ(Help.rfind("usage: kvnotify [OPTIONS] " + std::string(C.Usage) + "\n", 0), 0u);
    // The blank after the name matters here: without it the line for --to-file would also satisfy
    // the search for --to.
    for (const TCommandOption& Use : C.Options)
      EXPECT_NE(Help.find("\n  " + std::string(Use.Name) + " "), std::string::npos) << Use.Name;
  }
  // Both commands must stay in the table, as the results are dereferenced at once. The texts are
  // joined without a separator, so each has to end its last line, or that line would be measured
  // together with the next text's first. Lengths are in bytes, without the line end.
  std::istringstream In(Overview + CommandHelp(*FindCommand("push")) + CommandHelp(*FindCommand("send")));
  for (std::string Line; std::getline(In, Line);)
    EXPECT_LE(Line.size(), 100u) << Line;
}

TEST(KvCliOptions, TableIsConsistent) {
  std::set<std::string_view> Seen;
  for (const TOptionDecl& O : OptionTable()) {
    // insert reports false in second when the name is already in the set, which is how a double
    // declaration shows.
    EXPECT_TRUE(Seen.insert(O.Name).second) << O.Name << " declared twice";
    EXPECT_TRUE(O.Apply) << O.Name;
  }
  for (const TCommandDecl& C : CommandTable()) {
    // Starts empty for each command: send and push may both list --queue, but one command may not
    // list it twice.
    std::set<std::string_view> Taken;
    for (const TCommandOption& Use : C.Options) {
      // A command refers to its options by name, so a misspelt one still compiles; it shows here
      // as a null from FindOption.
      EXPECT_NE(FindOption(Use.Name), nullptr) << C.Name << " names " << Use.Name;
      EXPECT_TRUE(Taken.insert(Use.Name).second) << C.Name << " names " << Use.Name << " twice";
    }
  }
}

} // namespace
