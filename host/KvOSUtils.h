// KvOSUtils: opening an address in the user's browser.
#pragma once

#include <string_view>

namespace kv {

/// Asks the desktop to open Address (xdg-open on Linux) without waiting for it. The address is
/// passed as one argument, never through a shell. The child inherits descriptors 0 to 2 only. Any
/// failure is ignored: callers need only a fire-and-forget request.
void OpenInShell(std::u16string_view Address);

} // namespace kv
