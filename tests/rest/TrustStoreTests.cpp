// Which authorities an exchange trusts: the system's roots, from the hashed directory when the system
// has one and from the bundle file when it has none, and an extra authority file besides them. Each
// case runs kv_trust_helper in a private mount namespace with a trust store of the test's making
// bind-mounted over the system's, holding the test authority; the other test authority is the extra
// file.
#include "KvTestServer.h"
#include "KvTestUtil.h"
#include "KvTrustStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

const fs::path SystemStore = "/etc/ssl/certs";
const fs::path SystemBundle = SystemStore / "ca-certificates.crt";

/// Runs the helper against Url with the folder Store in place of the system's trust store.
std::string SendWith(const fs::path& Store, const std::string& Url, const std::string& ExtraFile) {
  const std::string Helper = ShellQuote(KV_TRUST_HELPER) + " " + ShellQuote(Url) +
                             (ExtraFile.empty() ? "" : " " + ShellQuote(ExtraFile));
  const std::string Script =
      "mount --bind " + ShellQuote(Store.string()) + " " + SystemStore.string() + " && exec " + Helper;
  return RunCommand(UnshareCommand("m") + " sh -c " + ShellQuote(Script)).Output;
}

class TrustStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (UnshareCommand("m").empty() || !fs::exists(SystemBundle))
      return;
    Stores = std::make_unique<TTempDir>();
    // Hashed: a copy of the system's store with the test authority added and linked by its hash, and
    // its bundle file no certificate at all: the directory alone serves, the bundle is not even read.
    const fs::path Hashed = Stores->Path() / "hashed";
    const TRunResult Copy = RunCommand("cp -a " + SystemStore.string() + "/. " + ShellQuote(Hashed.string()) +
                                       " && cp " + ShellQuote(TTestTlsServer::CAFile()) + " " +
                                       ShellQuote((Hashed / "kv-test-ca.pem").string()) +
                                       " && openssl rehash " + ShellQuote(Hashed.string()));
    ASSERT_EQ(Copy.ExitCode, 0) << Copy.Output;
    fs::remove(Hashed / SystemBundle.filename());
    WriteFile(Hashed / SystemBundle.filename(), "not a certificate\n");
    // Bundle only: the system's bundle with the test authority appended, and no hash links.
    const fs::path Bundle = Stores->Path() / "bundle";
    fs::create_directory(Bundle);
    WriteFile(Bundle / SystemBundle.filename(), ReadFile(SystemBundle) + ReadFile(TTestTlsServer::CAFile()));
  }
  static void TearDownTestSuite() { Stores.reset(); }
  void SetUp() override {
    if (!Stores)
      GTEST_SKIP() << "cannot create a mount namespace here, or the system has no " << SystemBundle;
  }
  static inline std::unique_ptr<TTempDir> Stores;
};

TEST_F(TrustStore, TheLayoutsAreTold) {
  EXPECT_TRUE(IsHashedCertificateFolder(SystemStore.string())); // Debian's, as installed
  EXPECT_TRUE(IsHashedCertificateFolder((Stores->Path() / "hashed").string()));
  EXPECT_FALSE(IsHashedCertificateFolder((Stores->Path() / "bundle").string()));
  EXPECT_FALSE(IsHashedCertificateFolder((Stores->Path() / "none").string()));
  // Only "<8 hex digits>.<number>" names count: not other files, nor names merely like them.
  const fs::path Lookalikes = Stores->Path() / "lookalikes";
  fs::create_directory(Lookalikes);
  for (const char* Name : {"ca.pem", "5ad8a5d6.pem", "5AD8A5D6.0", "5ad8a5d.0", "5ad8a5d6.", "5ad8a5d6.0x"})
    WriteFile(Lookalikes / Name, "");
  EXPECT_FALSE(IsHashedCertificateFolder(Lookalikes.string()));
  WriteFile(Lookalikes / "5ad8a5d6.12", "");
  EXPECT_TRUE(IsHashedCertificateFolder(Lookalikes.string()));
}

TEST_F(TrustStore, SameTrustAndSameRefusalsWithOrWithoutTheHashedDirectory) {
  const std::string Extra = TTestTlsServer::OtherCAFile();
  constexpr const char* NotTrusted = "The server's certificate is not trusted";
  const struct {
    TServerCertificate Certificate;
    bool WithExtra;
    const char* Refusal; // how the refusal begins; none for a trusted certificate
  } Cases[] = {
      {TServerCertificate::Trusted, false, nullptr},           // the system's roots
      {TServerCertificate::Trusted, true, nullptr},            // still trusted besides an extra file
      {TServerCertificate::OtherAuthority, true, nullptr},     // the extra file's authority
      {TServerCertificate::OtherAuthority, false, NotTrusted}, // not the system's
      {TServerCertificate::Untrusted, true, NotTrusted},
      {TServerCertificate::WrongHost, false, "The server's certificate is for another host"},
      {TServerCertificate::Expired, false, "The server's certificate has expired"},
  };
  for (const char* Layout : {"hashed", "bundle"}) {
    for (const auto& C : Cases) {
      SCOPED_TRACE(std::string(Layout) + " certificate " + std::to_string(static_cast<int>(C.Certificate)) +
                   (C.WithExtra ? " with the extra file" : ""));
      TTestTlsServer Server(C.Certificate);
      Server.Start();
      const std::string Out =
          SendWith(Stores->Path() / Layout, Server.Origin() + "/api/status", C.WithExtra ? Extra : "");
      if (!C.Refusal) {
        EXPECT_EQ(Out, "200\n");
        EXPECT_EQ(Server.Requests().size(), 1u);
      } else {
        EXPECT_TRUE(Out.starts_with(C.Refusal)) << Out;
        EXPECT_TRUE(Server.Requests().empty());
      }
    }
  }
}

} // namespace
