// Small helpers shared by the support tests: temporary folders, files and child commands.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace kvtest {

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TTempDir {
public:
  TTempDir() {
    std::string Template = (std::filesystem::temp_directory_path() / "kvtest.XXXXXX").string();
    if (!::mkdtemp(Template.data()))
      std::abort();
    FPath = Template;
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    std::error_code Ec;
    std::filesystem::remove_all(FPath, Ec);
  }
  const std::filesystem::path& Path() const { return FPath; }

private:
  std::filesystem::path FPath;
};

inline std::string ReadFile(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& P, const std::string& Content) {
  std::ofstream Out(P, std::ios::binary | std::ios::trunc);
  Out << Content;
}

/// Quotes a word for sh.
inline std::string ShellQuote(const std::string& S) {
  std::string Out = "'";
  for (char C : S)
    Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

struct TRunResult {
  int ExitCode = -1;  // -1 when the command did not end normally
  std::string Output; // standard output and standard error
};

/// Runs a command line through sh and collects its output.
inline TRunResult RunCommand(const std::string& Command) {
  TRunResult R;
  FILE* P = ::popen((Command + " 2>&1").c_str(), "r");
  if (!P)
    return R;
  char Buf[4096];
  size_t Got;
  while ((Got = std::fread(Buf, 1, sizeof Buf, P)) > 0)
    R.Output.append(Buf, Got);
  const int Status = ::pclose(P);
  if (Status != -1 && WIFEXITED(Status))
    R.ExitCode = WEXITSTATUS(Status);
  return R;
}

/// The unshare command that gives a new namespace of the kind Flag names ("n" network, "m" mounts):
/// plain when we may (root), else inside a new user namespace; empty when neither is permitted.
inline std::string UnshareCommand(const std::string& Flag) {
  for (const std::string& C : {"unshare -" + Flag, "unshare -r" + Flag})
    if (RunCommand(C + " true").ExitCode == 0)
      return C;
  return "";
}

} // namespace kvtest
