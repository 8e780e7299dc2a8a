// How a Messaging API send is cut into requests: recipients into pushes and multicasts, and a long
// text into several text messages. Pure functions, so that a caller that keeps failed requests on
// their own (an outbox) cuts a send exactly as the component does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

/// The kind of one request: a push to one recipient, a multicast to up to 500 user IDs, or a
/// broadcast to every friend of the channel.
enum class TKvMessagingKind { Push, Multicast, Broadcast };

/// The endpoint's last path segment ("push", "multicast", "broadcast").
std::u16string_view MessagingKindName(TKvMessagingKind Kind);

/// One request of a send and the recipients it goes to (none for a broadcast).
struct TKvRequestGroup {
  TKvMessagingKind Kind = TKvMessagingKind::Push;
  std::vector<std::u16string> Recipients;

  bool operator==(const TKvRequestGroup&) const = default;
};

/// The most user IDs one multicast takes, and the most message objects one request carries.
inline constexpr size_t MaxMulticastRecipients = 500;
inline constexpr size_t MaxMessageObjects = 5;
/// The most UTF-16 code units one text message carries.
inline constexpr size_t MaxTextMessageLength = 5000;

/// The requests a send to Recipients makes. IDs are trimmed; blank ones and repeats are dropped (a
/// repeat would get the message twice). A single ID, whatever its kind, is one push. Of several, user
/// IDs ("U...") go by multicast, at most MaxMulticastRecipients a request, in the order given (a lone
/// user ID by push, as multicast brings it nothing); every other ID (a group "C...", a room "R...")
/// gets a push of its own, after the multicasts, in the order given. No ID: no request.
std::vector<TKvRequestGroup> SplitRecipients(const std::vector<std::u16string>& Recipients);

/// Text as at most MaxPieces pieces of at most MaxLength code units whose concatenation is Text.
/// A piece ends after the last line break that lets it fit, else after the last blank, else at
/// MaxLength, never between the two halves of a surrogate pair. When cutting at line breaks and
/// blanks needs more than MaxPieces pieces, the text is cut at the length alone. Nothing when even
/// that needs more pieces; a text of MaxLength or less is one piece.
std::optional<std::vector<std::u16string>> SplitLongText(std::u16string_view Text, size_t MaxLength,
                                                         size_t MaxPieces);

} // namespace kv
