// kvnotify's Messaging API commands: push to one or many recipients, broadcast, a dry run of either,
// and the month's message quota. Each takes its values ready-made in a small struct and prints;
// reading the command line is left to the parser.
#pragma once

#include "KvCliCommon.h"

#include <optional>
#include <string>
#include <vector>

namespace kvcli {

/// Where and as whom the commands talk to the Messaging API.
struct TMessagingConnection {
  std::optional<std::string> TokenFile; ///< else KV_LINE_CHANNEL_TOKEN
  std::optional<std::string> ApiOrigin; ///< else the Messaging API's own
  std::string CAFile;                   ///< an extra authority to trust; empty for none
  TTransportOptions Transport;
};

/// A push to Recipients, or a broadcast, or the dry run of either.
struct TMessagingSend {
  TMessagingConnection Connection;
  std::vector<std::string> Recipients; ///< user, group and room IDs; unused by a broadcast
  bool Broadcast = false;
  bool DryRun = false;
  int Retries = 2;                 ///< how often a failed send is tried again
  std::optional<std::string> Text; ///< else standard input
  std::string Thumbnail, Fullsize, ImageFile;
  int StickerPackageId = 0;
  int StickerId = 0;
};

/// The most bytes a file of recipients may hold (about 250 000 IDs).
inline constexpr std::size_t MaxRecipientFileBytes = 8 * 1024 * 1024;

/// The IDs in the file at Path, one a line; blank lines, surrounding blanks and lines beginning with
/// "#" are left out. Raises TInputError when the file is missing, not a regular file, unreadable or
/// over MaxRecipientFileBytes.
std::vector<std::string> ReadRecipientFile(const std::string& Path);

/// Sends S and prints each request's outcome as push does (status line, header lines, empty line,
/// body). A refused request shows the service's message, each detail as a cause line and the request
/// id; a failed send is tried again up to S.Retries times, the requests that went through left out and
/// the others with their same retry keys. Exit status: 0 every request accepted (a dry run: the
/// messages are valid), 1 refused or nothing sent, 2 the exchange failed.
int RunMessagingSend(const TMessagingSend& S);

/// Prints "37 of 200 messages used this month", or "no monthly limit" and the messages used. Exit 0,
/// or 2 with the failure and its causes.
int RunQuota(const TMessagingConnection& C);

/// For an outcome the service did not accept (status 400 or above): "kvnotify: the service refused
/// the request: STATUS TEXT", the error body's message and details as cause lines, the request id
/// and, for a month's allowance used up, a hint. Nothing for any other outcome.
void PrintRefusedOutcome(int StatusCode, const std::u16string& StatusText, const kv::TStringList& Header,
                         const kv::TStringList& Content);

} // namespace kvcli
