// Text from a server shown on a terminal: control characters are made visible rather than obeyed,
// so a reply cannot retitle, clear or rewrite the user's terminal.
#pragma once

#include <string>
#include <string_view>

namespace kvcli {

/// Utf8 with every control character other than tab and line feed written as "\xHH", its code in
/// two hexadecimal digits: C0 controls (ESC is "\x1b", CR "\x0d"), DEL ("\x7f") and the C1 controls
/// U+0080 to U+009F ("\x9b"), which some terminals obey as well. Everything else is kept as it is.
std::string VisibleControls(std::string_view Utf8);

/// The one way kvnotify writes what came from a server or a file (a reply, a reason phrase, a cause, a
/// kept notification's text): to standard output (Fd 1) or standard error (Fd 2), made visible when
/// Fd is a terminal, unchanged otherwise, since scripts read the reply byte for byte as the server
/// sent it.
void WriteText(int Fd, std::string_view Utf8);

} // namespace kvcli
