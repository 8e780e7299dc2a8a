// Which authorities a connection trusts: the system's roots, and an extra authority file when the
// client names one.
//
// The system's roots are looked up by subject hash in the system's hashed directory when it has one
// (Debian's /etc/ssl/certs with its "<hash>.0" links): OpenSSL then reads only the few roots a
// chain needs, where the bundle file costs every new connection a parse of some 150 certificates
// (about 25 ms on the machine measured, most of a one-off send). A system without such a directory is
// verified against the bundle file, as libcurl does by default.
#pragma once

#include "KvNetLibraries.h"

#include <string>

namespace kv {

/// Where the system keeps its roots, found once per process.
struct TSystemRoots {
  std::string Bundle;    ///< the bundle file libcurl was built to use; may not exist
  std::string HashedDir; ///< the directory of subject-hash links; empty when the system has none
};

/// The system's roots, as found by the first call (thread-safe). H is any easy handle: libcurl
/// reports the places it was built with through it.
const TSystemRoots& SystemRoots(CURL* H);

/// True when Folder holds at least one subject-hash link ("5ad8a5d6.0"), the sign that OpenSSL can
/// look roots up in it.
bool IsHashedCertificateFolder(const std::string& Folder);

/// Hands a handle its trust settings, and again only when the extra authority file changes.
class TTrustSettings {
public:
  /// ExtraFile: a PEM file of authorities trusted besides the system's roots; empty for none.
  void Apply(CURL* H, const std::string& ExtraFile);

private:
  bool FApplied = false;
  std::string FExtraFile;
};

} // namespace kv
