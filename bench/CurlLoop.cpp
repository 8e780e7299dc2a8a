// The limit for benchmark 2: a minimal libcurl loop that reuses one handle for the same requests
// our component makes (same headers, same form body), with nothing else around it. With a folder,
// the limit for benchmark 6 (a flush of the outbox): COUNT files are made there before the timer
// starts, and after each send one of them is removed and the folder synced, the least that a
// durable outbox must do for each notification it has delivered.
//
// usage: kv_curl_loop URL CAFILE TOKEN BODY COUNT [FOLDER]
// Prints "sends N ok K seconds S rate R" (R: requests per second).
#include <curl/curl.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
size_t Discard(char*, size_t Size, size_t Count, void*) {
  return Size * Count;
}
} // namespace

int main(int Argc, char** Argv) {
  if (Argc < 6) {
    std::fputs("usage: kv_curl_loop URL CAFILE TOKEN BODY COUNT\n", stderr);
    return 64;
  }
  const int Count = std::atoi(Argv[5]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* H = curl_easy_init();
  const std::string Authorization = std::string("Authorization: Bearer ") + Argv[3];
  curl_slist* Headers = nullptr;
  Headers = curl_slist_append(Headers, Authorization.c_str());
  Headers = curl_slist_append(Headers, "Accept: application/json, text/plain; q=0.9, text/html;q=0.8,");
  Headers = curl_slist_append(Headers, "Accept-Charset: UTF-8, *;q=0.8");
  Headers = curl_slist_append(Headers, "User-Agent: KvRESTClient/1.0");
  Headers = curl_slist_append(Headers, "Content-type: application/x-www-form-urlencoded");
  curl_easy_setopt(H, CURLOPT_URL, Argv[1]);
  curl_easy_setopt(H, CURLOPT_CAINFO, Argv[2]);
  curl_easy_setopt(H, CURLOPT_HTTPHEADER, Headers);
  curl_easy_setopt(H, CURLOPT_POSTFIELDS, Argv[4]);
  curl_easy_setopt(H, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(H, CURLOPT_WRITEFUNCTION, &Discard);

  int Folder = -1;
  std::string Prefix;
  if (Argc > 6) {
    Prefix = std::string(Argv[6]) + "/n";
    for (int I = 0; I < Count; ++I) {
      const int F = ::open((Prefix + std::to_string(I)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (F < 0 || ::write(F, Argv[4], std::strlen(Argv[4])) < 0 || ::close(F) != 0)
        return 2;
    }
    Folder = ::open(Argv[6], O_RDONLY | O_DIRECTORY);
    if (Folder < 0 || ::fsync(Folder) != 0)
      return 2;
  }

  int Ok = 0;
  const auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Count; ++I) {
    long Status = 0;
    if (curl_easy_perform(H) == CURLE_OK && curl_easy_getinfo(H, CURLINFO_RESPONSE_CODE, &Status) == CURLE_OK)
      Ok += Status == 200;
    if (Folder >= 0 && (::unlink((Prefix + std::to_string(I)).c_str()) != 0 || ::fsync(Folder) != 0))
      return 2;
  }
  const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  std::printf("sends %d ok %d seconds %.6f rate %.1f\n", Count, Ok, Seconds, Count / Seconds);
  curl_easy_cleanup(H);
  curl_slist_free_all(Headers);
  curl_global_cleanup();
  return Ok == Count ? 0 : 1;
}
