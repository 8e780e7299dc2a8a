// kvnotify push, broadcast, quota and bot-info: LINE's Messaging API, the successor of LINE Notify.
#pragma once

namespace kvcli {

/// The part of `kvnotify --help` about the two commands.
extern const char* const PushHelpText;

/// True when the command line names push, broadcast, quota or bot-info (and does not ask for help):
/// those run here.
bool IsPushCommand(int Argc, char** Argv);
/// Runs push, broadcast, quota or bot-info and gives the exit status (the same codes as send and status).
int RunPushCommand(int Argc, char** Argv);

} // namespace kvcli
