#include "KV_SysUtils.h"
#include "KvOSUtils.h"
#include "KvSysUtils.h"
#include "KvText.h"
#include "KvTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

std::u16string AllBytes() {
  std::u16string S;
  for (int I = 0; I < 256; ++I)
    S += static_cast<char16_t>(I);
  return S;
}

// Waits for a condition that another process brings about; gives up after a generous bound so that a
// fault shows as a failure rather than a hang.
template <typename F> bool WaitFor(F Condition) {
  for (int I = 0; I < 2000; ++I) {
    if (Condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Condition();
}

// "S" for a running process, "Z" for a zombie, "" when it is gone.
std::string ProcessState(pid_t Pid) {
  const std::string Stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
  const auto Close = Stat.rfind(')');
  return Close == std::string::npos || Close + 2 >= Stat.size() ? "" : Stat.substr(Close + 2, 1);
}

std::vector<pid_t> ZombieChildren() {
  std::vector<pid_t> Found;
  DIR* D = ::opendir("/proc");
  if (!D)
    return Found;
  while (dirent* E = ::readdir(D)) {
    const pid_t Pid = static_cast<pid_t>(std::atoi(E->d_name));
    if (Pid <= 0)
      continue;
    const std::string Stat = ReadFile("/proc/" + std::to_string(Pid) + "/stat");
    const auto Close = Stat.rfind(')');
    if (Close == std::string::npos)
      continue;
    char State = 0;
    int Parent = 0;
    if (std::sscanf(Stat.c_str() + Close + 1, " %c %d", &State, &Parent) == 2 && Parent == ::getpid() &&
        State == 'Z')
      Found.push_back(Pid);
  }
  ::closedir(D);
  return Found;
}

} // namespace

TEST(ToUTF8CharString, OneCharacterPerUtf8Byte) {
  EXPECT_EQ(ToUTF8CharString(u"\u00e9"), (std::u16string{0xC3, 0xA9}));
  EXPECT_EQ(ToUTF8CharString(u"abc"), u"abc");
  EXPECT_EQ(ToUTF8CharString(u""), u"");
  EXPECT_EQ(ToUTF8CharString(u"\U0001F600"), (std::u16string{0xF0, 0x9F, 0x98, 0x80}));

  const std::u16string Thai = ToUTF8CharString(u"\u0e01"); // KO KAI
  ASSERT_EQ(Thai.size(), 3u);
  for (char16_t C : Thai) {
    EXPECT_GE(C, 0x80);
    EXPECT_LE(C, 0xFF);
  }
  EXPECT_EQ(Thai, (std::u16string{0xE0, 0xB8, 0x81}));
}

TEST(ToUTF8CharString, UnpairedSurrogateBecomesReplacementCharacter) {
  const std::u16string Fffd{0xEF, 0xBF, 0xBD};
  EXPECT_EQ(ToUTF8CharString(std::u16string{u'a', char16_t(0xD800), u'b'}), u"a" + Fffd + u"b");
  EXPECT_EQ(ToUTF8CharString(std::u16string{char16_t(0xDC00)}), Fffd);
  EXPECT_EQ(ToUTF8CharString(std::u16string{u'x', char16_t(0xDBFF)}), u"x" + Fffd); // at the end
  // Two high halves in a row: each is unpaired.
  EXPECT_EQ(ToUTF8CharString(std::u16string{char16_t(0xD83D), char16_t(0xD83D)}), Fffd + Fffd);
}

TEST(ScrambleText, TokenCharactersStayReadableByTheStore) {
  const std::u16string TokenChars = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  for (char16_t C : TokenChars) {
    const std::u16string S = ScrambleText(std::u16string(1, C));
    ASSERT_EQ(S.size(), 1u);
    const char16_t R = S[0];
    // Not a blank or control character (C0, DEL or C1) and not a quotation mark: the store's reader
    // would strip those from the ends of a value.
    EXPECT_GT(R, 0x20) << "from " << char(C);
    EXPECT_LT(R, 0x7F) << "from " << char(C);
    EXPECT_NE(R, u'"') << "from " << char(C);
    EXPECT_NE(R, u'\'') << "from " << char(C);
    EXPECT_NE(R, C);
  }
}

TEST(ScrambleText, UndoesItselfForEveryCharacterUpToFF) {
  const std::u16string All = AllBytes();
  const std::u16string Once = ScrambleText(All);
  ASSERT_EQ(Once.size(), All.size());
  for (size_t I = 0; I < All.size(); ++I) {
    EXPECT_NE(Once[I], All[I]) << "character " << I << " unchanged";
    EXPECT_LE(Once[I], 0xFF);
  }
  EXPECT_EQ(ScrambleText(Once), All);
  EXPECT_EQ(ScrambleText(u""), u"");
  // Above U+00FF the high byte is dropped.
  EXPECT_EQ(ScrambleText(u"\u0e41"), ScrambleText(u"\u0041"));
}

// The probe in a new network namespace, where nothing but the interfaces set up here exists.
class IsInternetConnectedTest : public ::testing::Test {
protected:
  void SetUp() override {
    FUnshare = UnshareCommand("n");
    if (FUnshare.empty())
      GTEST_SKIP() << "cannot create a network namespace here: " << RunCommand("unshare -n true").Output;
  }
  TRunResult ProbeIn(const std::string& SetUpCommands) const {
    return RunCommand(FUnshare + " sh -c " +
                      ShellQuote(SetUpCommands + " && exec " + ShellQuote(KV_SUPPORT_HELPER) + " online"));
  }
  std::string FUnshare; // the command that makes the namespace
};

TEST_F(IsInternetConnectedTest, FalseWithOnlyLoopback) {
  TRunResult R = ProbeIn("true");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output, "0\n") << "loopback down";
  R = ProbeIn("ip link set lo up");
  EXPECT_EQ(R.ExitCode, 0) << R.Output;
  EXPECT_EQ(R.Output, "0\n") << "loopback up and running";
}

TEST_F(IsInternetConnectedTest, TrueOnlyWithAnInterfaceUpRunningAndAddressed) {
  const std::string Pair = "ip link set lo up && ip link add kv0 type veth peer name kv1 && "
                           "ip addr add 192.0.2.10/24 dev kv0 && ip link set kv0 up";
  if (RunCommand(FUnshare + " sh -c " + ShellQuote(Pair)).ExitCode != 0)
    GTEST_SKIP() << "veth interfaces are not available here";
  // Up with an address but no carrier (its peer is down): not running, so offline.
  TRunResult R = ProbeIn(Pair);
  EXPECT_EQ(R.Output, "0\n");
  // With the peer up the link runs; wait until the kernel reports it so before probing.
  R = ProbeIn(
      Pair +
      " && ip link set kv1 up && i=0 && "
      "until ip -o link show kv0 | grep -q 'state UP' || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done");
  EXPECT_EQ(R.Output, "1\n");
}

TEST_F(IsInternetConnectedTest, AnIPv6AddressAloneCounts) {
  const std::string Pair = "ip link set lo up && ip link add kv0 type veth peer name kv1 && "
                           "ip -6 addr add 2001:db8::10/64 dev kv0 nodad && ip link set kv0 up";
  if (RunCommand(FUnshare + " sh -c " + ShellQuote(Pair)).ExitCode != 0)
    GTEST_SKIP() << "veth interfaces or IPv6 are not available here";
  EXPECT_EQ(ProbeIn(Pair).Output, "0\n"); // no carrier yet
  const TRunResult R = ProbeIn(
      Pair +
      " && ip link set kv1 up && i=0 && "
      "until ip -o link show kv0 | grep -q 'state UP' || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done");
  EXPECT_EQ(R.Output, "1\n");
}

// What a program waiting for the network to return listens to: a link that comes up is announced,
// a command that changes nothing is not.
TEST_F(IsInternetConnectedTest, LinkChangesAreAnnouncedAndNothingElse) {
  for (const auto& [Command, Expected] :
       std::vector<std::pair<std::string, std::string>>{{"ip link set lo up", "1\n"}, {"true", "0\n"}}) {
    const TRunResult R =
        RunCommand(FUnshare + " " + ShellQuote(KV_SUPPORT_HELPER) + " link-changes " + ShellQuote(Command));
    EXPECT_EQ(R.ExitCode, 0) << Command << ": " << R.Output;
    EXPECT_EQ(R.Output, Expected) << Command;
  }
}

TEST_F(IsInternetConnectedTest, AKeptAnswerFollowsEveryChangeOfTheNetwork) {
  // One process probes again and again while links and addresses change under it.
  const std::string Pair = "ip link set lo up && ip link add kv0 type veth peer name kv1 && "
                           "ip addr add 192.0.2.10/24 dev kv0 && ip link set kv0 up";
  if (RunCommand(FUnshare + " sh -c " + ShellQuote(Pair)).ExitCode != 0)
    GTEST_SKIP() << "veth interfaces are not available here";
  auto Until = [](const std::string& State) {
    return "i=0; until ip -o link show kv0 | grep -q 'state " + State +
           "' || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done";
  };
  const std::vector<std::string> Steps = {
      "ip link set kv1 up && " + Until("UP"),               // the link starts running
      "ip addr flush dev kv0 && ip addr flush dev kv1",     // no address left, link-local ones included
      "ip addr add 192.0.2.11/24 dev kv0",                  // an address again
      "ip link set kv1 down && " + Until("LOWERLAYERDOWN"), // carrier lost
  };
  std::string Command = Pair + " && exec " + ShellQuote(KV_SUPPORT_HELPER) + " online-around";
  for (const auto& Step : Steps)
    Command += " " + ShellQuote(Step);
  const TRunResult R = RunCommand(FUnshare + " sh -c " + ShellQuote(Command));
  EXPECT_EQ(R.Output, "0 1 0 1 0\n");

  // A child process keeps its own watch: the parent still learns of a change the child has seen.
  const TRunResult Forked = RunCommand(FUnshare + " sh -c " +
                                       ShellQuote(Pair + " && exec " + ShellQuote(KV_SUPPORT_HELPER) +
                                                  " online-fork " + ShellQuote(Steps[0])));
  EXPECT_EQ(Forked.Output, "0 1 1\n");
}

class OpenInShellTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* P = std::getenv("PATH"))
      FOldPath = P;
  }
  void TearDown() override { ::setenv("PATH", FOldPath.c_str(), 1); }

  TTempDir FDir;
  std::string FOldPath;
};

TEST_F(OpenInShellTest, PassesAHostileAddressAsOneArgumentWithoutWaitingOrZombies) {
  const fs::path D = FDir.Path();
  // The fake records its arguments and its process id, then stays until the test releases it.
  WriteFile(D / "xdg-open",
            "#!/bin/sh\n"
            "d=" +
                ShellQuote(D.string()) +
                "\n"
                "printf '%s' \"$#\" > \"$d/argc\"\n"
                "printf '%s' \"$1\" > \"$d/arg1\"\n"
                "printf '%s' \"$$\" > \"$d/pid.part\" && mv \"$d/pid.part\" \"$d/pid\"\n"
                "i=0\n"
                "while [ ! -e \"$d/release\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                ": > \"$d/finished\"\n");
  fs::permissions(D / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (D.string() + ":" + FOldPath).c_str(), 1);

  const std::u16string Address = u"https://example.com/a b;rm -rf x $(touch pwned) `id` 'single' \"double\" "
                                 u"& | > <\nsecond line\t\u00e9\u0e01";
  OpenInShell(Address);
  EXPECT_FALSE(fs::exists(D / "finished")) << "OpenInShell waited for the browser";

  ASSERT_TRUE(WaitFor([&] { return fs::exists(D / "pid"); })) << "the fake xdg-open never ran";
  const pid_t Pid = static_cast<pid_t>(std::stoi(ReadFile(D / "pid")));
  WriteFile(D / "release", "");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(D / "finished"); }));
  EXPECT_TRUE(WaitFor([&] { return ProcessState(Pid).empty(); }))
      << "the ended child was never reaped (state " << ProcessState(Pid) << ")";

  EXPECT_EQ(ReadFile(D / "argc"), "1");
  EXPECT_EQ(ReadFile(D / "arg1"), Utf16ToUtf8(Address));
  EXPECT_FALSE(fs::exists(D / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenInShellTest, TheChildKeepsOnlyStandardDescriptors) {
  const fs::path D = FDir.Path();
  // The fake gives its process id, then becomes a process that opens nothing, whose descriptors are
  // then exactly what it inherited.
  WriteFile(D / "xdg-open", "#!/bin/sh\nprintf '%s' \"$$\" > " + ShellQuote((D / "pid.part").string()) +
                                " && mv " + ShellQuote((D / "pid.part").string()) + " " +
                                ShellQuote((D / "pid").string()) + "\nexec sleep 30\n");
  fs::permissions(D / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (D.string() + ":" + FOldPath).c_str(), 1);

  // Descriptors a caller may hold without close-on-exec: a file and a connected socket.
  const int File = ::open((D / "xdg-open").c_str(), O_RDONLY);
  int Pair[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, Pair), 0);
  OpenInShell(u"https://example.com/");
  ::close(File);
  ::close(Pair[0]);
  ::close(Pair[1]);

  ASSERT_TRUE(WaitFor([&] { return fs::exists(D / "pid"); })) << "the fake xdg-open never ran";
  const pid_t Pid = static_cast<pid_t>(std::stoi(ReadFile(D / "pid")));
  const fs::path Proc = "/proc/" + std::to_string(Pid);
  std::error_code Ec;
  ASSERT_TRUE(WaitFor([&] { return fs::read_symlink(Proc / "exe", Ec).filename() == "sleep"; }));
  std::set<std::string> Numbers, Held;
  for (const auto& Entry : fs::directory_iterator(Proc / "fd")) {
    Numbers.insert(Entry.path().filename().string());
    Held.insert(Entry.path().filename().string() + " -> " + fs::read_symlink(Entry.path(), Ec).string());
  }
  ::kill(Pid, SIGTERM); // the sleep we started; OpenInShell's own thread reaps it
  EXPECT_EQ(Numbers, (std::set<std::string>{"0", "1", "2"})) << ::testing::PrintToString(Held);
}

TEST_F(OpenInShellTest, MissingXdgOpenIsIgnored) {
  ::setenv("PATH", FDir.Path().c_str(), 1); // an empty folder: nothing to start
  EXPECT_NO_THROW(OpenInShell(u"https://example.com/"));
  EXPECT_TRUE(WaitFor([] { return ZombieChildren().empty(); }));
}
