// What kvnotify tells about its command line, made from the table of KvCliOptions.h: the overview of
// `kvnotify --help`, each command's help, the bash completion script and the manual page's option
// lists.
#pragma once

#include "KvCliOptions.h"

#include <string>

namespace kvcli {

/// `kvnotify --help`: the commands and the options that go with any of them, on one screen.
std::string OverviewHelp();
/// `kvnotify help COMMAND` and `kvnotify COMMAND --help`.
std::string CommandHelp(const TCommandDecl& C);
/// The whole of data/kvnotify.bash-completion.
std::string BashCompletion();
/// The option lists of the manual page (scdoc), between its ManBlockBegin and ManBlockEnd lines.
std::string ManOptionLists();

inline constexpr const char* ManBlockBegin = "; Option lists made by kvnotify_doc man; begin\n";
inline constexpr const char* ManBlockEnd = "; Option lists made by kvnotify_doc man; end\n";

} // namespace kvcli
