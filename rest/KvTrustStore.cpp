#include "KvTrustStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace kv {

namespace {

/// "5ad8a5d6.0": eight hexadecimal digits, a dot and a number, as `openssl rehash` names its links.
bool IsHashLinkName(const char* Name) {
  int I = 0;
  for (; I < 8; ++I) {
    const char C = Name[I];
    if (!((C >= '0' && C <= '9') || (C >= 'a' && C <= 'f')))
      return false;
  }
  if (Name[I++] != '.' || Name[I] < '0' || Name[I] > '9')
    return false;
  for (++I; Name[I]; ++I)
    if (Name[I] < '0' || Name[I] > '9')
      return false;
  return true;
}

bool ReadWhole(const std::string& Path, std::string& Out) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    return false;
  Out.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

std::string CurlPlace(CURL* H, CURLINFO What) {
  char* Value = nullptr;
  if (CurlLibrary().easy_getinfo(H, What, &Value) == CURLE_OK && Value)
    return Value;
  return {};
}

} // namespace

bool IsHashedCertificateFolder(const std::string& Folder) {
  // The entries are read a few at a time, straight into a small buffer: the links come early in
  // Debian's folder, and readdir would have the kernel list all of its some 300 entries into a
  // 32 KiB buffer first (measured: 0.1 ms against 0.45 ms for a process's first look).
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0)
    return false;
  alignas(dirent64) char Buffer[2048];
  bool Found = false;
  for (ssize_t Got; !Found && (Got = ::getdents64(Fd, Buffer, sizeof Buffer)) > 0;)
    for (ssize_t At = 0; !Found && At < Got;) {
      const auto* Entry = reinterpret_cast<const dirent64*>(Buffer + At);
      Found = IsHashLinkName(Entry->d_name);
      At += Entry->d_reclen;
    }
  ::close(Fd);
  return Found;
}

const TSystemRoots& SystemRoots(CURL* H) {
  static const TSystemRoots Roots = [H] {
    TSystemRoots R;
    R.Bundle = CurlPlace(H, CURLINFO_CAINFO);
    std::string Folder = CurlPlace(H, CURLINFO_CAPATH);
    if (Folder.empty())
      Folder = "/etc/ssl/certs";
    if (IsHashedCertificateFolder(Folder))
      R.HashedDir = Folder;
    return R;
  }();
  return Roots;
}

void TTrustSettings::Apply(CURL* H, const std::string& ExtraFile) {
  if (FApplied && ExtraFile == FExtraFile)
    return;
  const TCurlLibrary& Curl = CurlLibrary();
  const TSystemRoots& Roots = SystemRoots(H);
  const char* Folder = Roots.HashedDir.empty() ? nullptr : Roots.HashedDir.c_str();
  std::string Bundle;
  curl_blob Blob{};
  if (!Folder && !ExtraFile.empty()) {
    // No hashed directory, and libcurl takes a single authority file: the bundle and the extra file
    // go together as one block in memory. When either cannot be read, libcurl is given the extra
    // file alone, so that a bad extra file fails the exchange as it would anyway.
    std::string Extra;
    if (ReadWhole(Roots.Bundle, Bundle) && ReadWhole(ExtraFile, Extra) &&
        Extra.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
      Bundle.append("\n").append(Extra);
      Blob = {Bundle.data(), Bundle.size(), CURL_BLOB_COPY};
    }
  }
  const std::string& File = ExtraFile.empty() && !Folder ? Roots.Bundle : ExtraFile;
  Curl.easy_setopt(H, CURLOPT_CAINFO_BLOB, Blob.data ? &Blob : nullptr);
  Curl.easy_setopt(H, CURLOPT_CAINFO, File.empty() || Blob.data ? nullptr : File.c_str());
  Curl.easy_setopt(H, CURLOPT_CAPATH, Folder);
  FExtraFile = ExtraFile;
  FApplied = true;
}

} // namespace kv
