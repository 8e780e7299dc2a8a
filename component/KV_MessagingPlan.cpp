/*
 * Plans a send without performing it: recipient IDs become groups that each stand for one request,
 * and a long text becomes pieces that join back into the original. No state is kept, so equal
 * input gives an equal plan. IDs are first cleaned of blanks and repeats, then sorted by their
 * first letter into users and others. Text is cut at natural breaks first, and at the bare length
 * only if that takes too many pieces.
 */
#include "KV_MessagingPlan.h"

#include "KV_LineService.h"
#include "KvText.h"

#include <algorithm>
#include <set>

namespace kv {

std::u16string_view MessagingKindName(TKvMessagingKind Kind) {
  switch (Kind) {
  case TKvMessagingKind::Multicast:
    return u"multicast";
  case TKvMessagingKind::Broadcast:
    return u"broadcast";
  case TKvMessagingKind::Push:
    // Push shares the final return, which also covers a value outside the enumeration.
    break;
  }
  return u"push";
}

namespace {

/// Trimmed, not blank, each once, in the order first given.
std::vector<std::u16string> DistinctIds(const std::vector<std::u16string>& Recipients) {
  std::vector<std::u16string> Ids;
  std::set<std::u16string> Seen;
  for (const auto& R : Recipients) {
    std::u16string Id = Trim(R);
    // The set only detects repeats and the vector keeps the order: " U1", "" and "U1" give the
    // single ID "U1".
    if (!Id.empty() && Seen.insert(Id).second)
      Ids.push_back(std::move(Id));
  }
  return Ids;
}

// The comparison is case-sensitive, so "u1" counts as another kind of ID and gets its own push.
bool IsUserId(std::u16string_view Id) {
  return !Id.empty() && Id[0] == u'U';
}

} // namespace

std::vector<TKvRequestGroup> SplitRecipients(const std::vector<std::u16string>& Recipients) {
  const std::vector<std::u16string> Ids = DistinctIds(Recipients);
  std::vector<std::u16string> Users;
  std::vector<std::u16string> Others;
  for (const auto& Id : Ids)
    (IsUserId(Id) ? Users : Others).push_back(Id);

  std::vector<TKvRequestGroup> Groups;
  if (Users.size() == 1)
    Groups.push_back({TKvMessagingKind::Push, Users});
  for (size_t I = 0; Users.size() > 1 && I < Users.size(); I += MaxMulticastRecipients) {
    const size_t End = std::min(Users.size(), I + MaxMulticastRecipients);
    Groups.push_back({TKvMessagingKind::Multicast,
                      {Users.begin() + static_cast<long>(I), Users.begin() + static_cast<long>(End)}});
  }
  for (const auto& Id : Others)
    Groups.push_back({TKvMessagingKind::Push, {Id}});
  return Groups;
}

namespace {

/// Where the piece starting the rest of a text ends: after the last line break within MaxLength,
/// else after the last blank, else at MaxLength itself (a surrogate pair kept whole).
size_t PieceLength(std::u16string_view Rest, size_t MaxLength, bool AtBreaks) {
  if (Rest.size() <= MaxLength)
    return Rest.size();
  const std::u16string_view Window = Rest.substr(0, MaxLength);
  if (AtBreaks) {
    // The break stays with the piece it ends, so nothing is lost on joining and the length is at
    // least 1. With MaxLength 5, "ab cd\nef" has no line break in its first five units, so it is
    // cut after the blank into "ab " and "cd\nef".
    if (const size_t Break = Window.find_last_of(u"\r\n"); Break != std::u16string_view::npos)
      return Break + 1;
    if (const size_t Blank = Window.find_last_of(u" \t"); Blank != std::u16string_view::npos)
      return Blank + 1;
  }
  const size_t Cut = CutWithoutSplittingPair(Rest, MaxLength);
  // The result must never be 0, or the loop in Pieces would not end.
  return Cut > 0 ? Cut : std::min<size_t>(Rest.size(), 2); // MaxLength 1 and a pair: the pair whole
}

std::vector<std::u16string> Pieces(std::u16string_view Text, size_t MaxLength, bool AtBreaks) {
  std::vector<std::u16string> Result;
  while (!Text.empty()) {
    const size_t Length = PieceLength(Text, MaxLength, AtBreaks);
    Result.emplace_back(Text.substr(0, Length));
    Text.remove_prefix(Length);
  }
  return Result;
}

} // namespace

std::optional<std::vector<std::u16string>> SplitLongText(std::u16string_view Text, size_t MaxLength,
                                                         size_t MaxPieces) {
  if (MaxLength == 0)
    return std::nullopt;
  // Also gives an empty text its one empty piece, where Pieces would return none.
  if (Text.size() <= MaxLength)
    return std::vector<std::u16string>{std::u16string(Text)};
  // Four letters, a blank and fifteen letters with MaxLength 10 and MaxPieces 2 first give pieces
  // of 5, 10 and 5, one too many. The second pass cuts 10 and 10, which fits.
  for (const bool AtBreaks : {true, false}) {
    std::vector<std::u16string> Result = Pieces(Text, MaxLength, AtBreaks);
    if (Result.size() <= MaxPieces)
      return Result;
  }
  return std::nullopt;
}

} // namespace kv
