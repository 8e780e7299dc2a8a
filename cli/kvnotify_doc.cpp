// kvnotify_doc: writes what is made from kvnotify's table of options (the bash completion, the
// manual page's option lists), or checks that the files in the source tree are what it makes.
#include "KvCliHelp.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

std::string ReadFile(const char* Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

/// The part of the manual page source Page between the marker lines, both included.
std::string ManBlock(const std::string& Page) {
  const size_t Begin = Page.find(kvcli::ManBlockBegin);
  const size_t End = Page.find(kvcli::ManBlockEnd);
  if (Begin == std::string::npos || End == std::string::npos || End < Begin)
    return {};
  return Page.substr(Begin, End + std::string(kvcli::ManBlockEnd).size() - Begin);
}

int Check(const std::string& Made, const std::string& Found, const char* Path, const char* What) {
  if (Made == Found)
    return 0;
  std::cerr << "kvnotify_doc: " << Path << " does not match kvnotify's options; write it anew with "
            << "kvnotify_doc " << What << (std::string(What) == "man" ? " (between its marker lines)" : "")
            << "\n";
  return 1;
}

} // namespace

int main(int Argc, char** Argv) {
  const std::string What = Argc >= 2 ? Argv[1] : "";
  if (What == "completion" && Argc == 2)
    std::cout << kvcli::BashCompletion();
  else if (What == "man" && Argc == 2)
    std::cout << kvcli::ManOptionLists();
  else if (What == "check-completion" && Argc == 3)
    return Check(kvcli::BashCompletion(), ReadFile(Argv[2]), Argv[2], "completion");
  else if (What == "check-man" && Argc == 3)
    return Check(kvcli::ManOptionLists(), ManBlock(ReadFile(Argv[2])), Argv[2], "man");
  else {
    std::cerr << "usage: kvnotify_doc completion | man | check-completion FILE | check-man FILE\n";
    return 64;
  }
  return 0;
}
