// Google credentials: the RS256 assertion (checked with OpenSSL against the public key),
// the refusals of unusable credential files, and tokens from the GCS stand-in's token
// endpoint and metadata server through every step of the default chain.
#include "remote/objstore/google_credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "core/crypto.h"
#include "gcs_test_support.h"

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string Base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  return Base64Decode(text).value_or("");
}

// A fresh RSA key: its private PEM and the key itself for verification.
struct TestKey {
  std::string pem;
  EVP_PKEY* key = nullptr;
  TestKey() {
    key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  bool Verifies(const std::string& input, const std::string& signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

TEST(GoogleCredentials, AssertionIsAnRs256JwtWithTheClaims) {
  TestKey key;
  google::AssertionResult made = google::SignAssertion(key.pem, "kid-1", "sa@p.iam.gserviceaccount.com",
                                                       "s1 s2", "https://t/token", 1000);
  ASSERT_TRUE(made.error.empty()) << made.error;
  const std::string& jwt = made.assertion;
  const std::size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(jwt.find_first_of("+/="), std::string::npos);  // base64url without padding
  EXPECT_EQ(Json::parse(Base64UrlDecode(jwt.substr(0, dot1))),
            Json::parse(R"({"alg":"RS256","typ":"JWT","kid":"kid-1"})"));
  EXPECT_EQ(Json::parse(Base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1))),
            Json::parse(R"({"iss":"sa@p.iam.gserviceaccount.com","scope":"s1 s2","aud":"https://t/token",
                            "iat":1000,"exp":4600})"));
  EXPECT_TRUE(key.Verifies(jwt.substr(0, dot2), Base64UrlDecode(jwt.substr(dot2 + 1))));
  EXPECT_FALSE(key.Verifies(jwt.substr(0, dot2) + "x", Base64UrlDecode(jwt.substr(dot2 + 1))));
}

TEST(GoogleCredentials, UnusableFilesAreRefusedWithoutTheirSecrets) {
  TestKey key;
  Json account = {{"type", "service_account"},
                  {"client_email", "sa@p.iam.gserviceaccount.com"},
                  {"private_key", key.pem},
                  {"token_uri", "https://oauth2.example.com/token"}};
  auto with = [&](const char* field, Json value) {
    Json changed = account;
    if (value.is_null()) {
      changed.erase(field);
    } else {
      changed[field] = value;
    }
    return changed.dump();
  };
  struct Case {
    std::string json, error;
  } cases[] = {
      {"not json", "the credentials file is not a JSON object"},
      {"{}", "the credentials file has no \"type\" field"},
      {R"({"type":"external_account"})",
       "the credentials file: unsupported credentials type [external_account]"},
      {with("client_email", nullptr), "the credentials file: service account key has no client_email"},
      {with("private_key", nullptr), "the credentials file: service account key has no private_key"},
      {with("private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"),
       "the credentials file: the private key is not a PEM private key"},
      {with("token_uri", "http://oauth2.example.com/token"),
       "the credentials file: token endpoint [http://oauth2.example.com/token] is plain http to a host that "
       "is not "
       "loopback: use https"},
      {with("token_uri", "file:///etc/passwd"),
       "the credentials file: token endpoint [file:///etc/passwd] is not an http(s) URL"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"s"})",
       "the credentials file: user credentials need client_id, client_secret and refresh_token"},
      {account.dump(), ""},
      {with("token_uri", nullptr), ""},  // Google's token endpoint
  };
  for (const Case& c : cases) {
    google::CredentialsResult made = google::CredentialsFromJson(c.json, {google::kCloudPlatformScope});
    EXPECT_EQ(made.error, c.error);
    EXPECT_EQ(made.error.find("PRIVATE KEY"), std::string::npos);
  }
  google::CredentialsResult missing = google::CredentialsFromFile("/nonexistent/key.json", {});
  EXPECT_EQ(missing.error, "cannot read the credentials file");
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DefaultChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = FindGcsPeer();
    OMBRIX_REQUIRE_GCS(peer_);
    home_ = fs::temp_directory_path() / ("gcs-home-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    env_.Set("HOME", home_.string());
    env_.Set("GOOGLE_APPLICATION_CREDENTIALS", std::nullopt);
    env_.Set("CLOUDSDK_CONFIG", std::nullopt);
    env_.Set("GCE_METADATA_HOST", std::nullopt);
  }
  void TearDown() override { fs::remove_all(home_); }

  // The chain's credentials and one token from them.
  std::string KindWithToken() {
    google::CredentialsResult made = google::DefaultCredentials({google::kCloudPlatformScope});
    if (!made.ok()) return "error: " + made.error;
    google::TokenResult token = made.credentials->Token();
    if (!token.ok()) return "token error: " + token.error;
    if (token.token.rfind("ya29.standin-", 0) != 0) return "unexpected token";
    // The token is cached: a second call fetches nothing.
    (void)made.credentials->Token();
    return made.credentials->kind() + " fetches=" + std::to_string(made.credentials->fetches());
  }

  GcsPeer peer_;
  fs::path home_;
  ScopedEnv env_;
};

TEST_F(DefaultChainTest, EachStepOfTheChainGivesTokens) {
  // Nothing in the environment (and no metadata server on this host).
  EXPECT_EQ(
      KindWithToken(),
      "error: could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS to a key file, run "
      "`gcloud auth application-default login`, or run on a Google Cloud host");

  // The metadata server.
  env_.Set("GCE_METADATA_HOST", peer_.MetadataHost());
  EXPECT_EQ(KindWithToken(), "metadata_server fetches=1");

  // The well-known user-credentials file, with its refresh token, before the metadata server.
  WriteFile((home_ / ".config/gcloud/application_default_credentials.json").string(),
            ReadFile(peer_.UserCredentialsFile()));
  EXPECT_EQ(KindWithToken(), "authorized_user fetches=1");
  // CLOUDSDK_CONFIG moves the well-known folder.
  env_.Set("CLOUDSDK_CONFIG", (home_ / "elsewhere").string());
  EXPECT_EQ(KindWithToken(), "metadata_server fetches=1");
  env_.Set("CLOUDSDK_CONFIG", std::nullopt);

  // The key file named by GOOGLE_APPLICATION_CREDENTIALS comes first.
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", peer_.KeyFile());
  EXPECT_EQ(KindWithToken(), "service_account fetches=1");
  env_.Set("GOOGLE_APPLICATION_CREDENTIALS", (home_ / "missing.json").string());
  EXPECT_EQ(KindWithToken(),
            "error: cannot read the credentials file named by GOOGLE_APPLICATION_CREDENTIALS");
}

TEST_F(DefaultChainTest, RefusedGrantsNameTheEndpointsCode) {
  // A key signed by another private key: the stand-in refuses the assertion.
  TestKey other;
  Json account = Json::parse(ReadFile(peer_.KeyFile()));
  account["private_key"] = other.pem;
  google::CredentialsResult made =
      google::CredentialsFromJson(account.dump(), {google::kStorageReadWriteScope});
  ASSERT_TRUE(made.ok()) << made.error;
  google::TokenResult token = made.credentials->Token();
  EXPECT_EQ(token.error, "token request to " + peer_.endpoint +
                             "/token refused (HTTP 400): invalid_grant: Invalid JWT Signature.");

  // A user whose refresh token was revoked.
  Json user = Json::parse(ReadFile(peer_.UserCredentialsFile()));
  user["refresh_token"] = "1//revoked";
  made = google::CredentialsFromJson(user.dump(), {});
  ASSERT_TRUE(made.ok()) << made.error;
  token = made.credentials->Token();
  EXPECT_EQ(token.error,
            "token request to " + peer_.endpoint + "/token refused (HTTP 400): invalid_grant: Bad Request");
  EXPECT_EQ(token.error.find("revoked"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::testing
