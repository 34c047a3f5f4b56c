/*
 * Finds Google credentials and turns them into access tokens. DefaultCredentials or
 * CredentialsFromFile picks a source, CredentialsFromJson checks a file's content and chooses the
 * matching TokenFetcher, and the resulting Credentials object owns that fetcher. No token is
 * requested until Token() is called; it then serves a cached token until its refresh time and runs
 * the fetcher again after that. The fetchers share ReadTokenAnswer, and failures travel as error
 * texts in the results instead of exceptions.
 */
#include "remote/objstore/google_credentials.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/openssl_handles.h"

namespace ombrix::google {
namespace {

constexpr char kJwtBearerGrant[] = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr char kMetadataAddress[] = "169.254.169.254";
// Token answers are small; a larger one is refused.
constexpr std::size_t kMaxTokenAnswer = 64 * 1024;
constexpr std::chrono::seconds kAssertionLifetime{3600};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// JWT segments use the URL-safe alphabet without padding. The bytes FB FF encode to "+/8=" and
// leave here as "-_8".
std::string Base64Url(std::string_view data) {
  std::string text = Base64Encode(data);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Percent-encodes every byte outside the unreserved set, so a space becomes "%20" and not "+". For
// ':' (0x3A) the high half gives '3' and the low half, 10, gives 'A': "%3A". The loop variable is
// unsigned because a negative char would be invalid for isalnum and would index outside kHex.
std::string FormEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += FormEncode(name) + "=" + FormEncode(value);
  }
  return body;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

// The host of an http(s) URL, without port; empty when the URL is not http(s).
std::string UrlHost(const std::string& url, std::string& scheme) {
  const std::size_t end = url.find("://");
  if (end == std::string::npos) return {};
  scheme = url.substr(0, end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return {};
  std::string host = url.substr(end + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.find('@') != std::string::npos) return {};
  // A bracketed IPv6 address holds colons itself, so it is cut after ']' and not at the last
  // colon: "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host
  // comes out empty, which TokenUriProblem refuses.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  // "localhost:8080" gives "localhost"; without a colon rfind returns npos and the whole text is
  // kept.
  return host.substr(0, host.rfind(':'));
}

// Why a token endpoint cannot be used; empty when it can.
std::string TokenUriProblem(const std::string& uri) {
  std::string scheme;
  const std::string host = UrlHost(uri, scheme);
  if (host.empty()) return "token endpoint [" + uri + "] is not an http(s) URL";
  if (scheme == "http" && !IsLoopbackHost(host)) {
    return "token endpoint [" + uri + "] is plain http to a host that is not loopback: use https";
  }
  return {};
}

std::string Join(const std::vector<std::string>& scopes, char separator) {
  std::string out;
  for (const std::string& scope : scopes) {
    if (!out.empty()) out += separator;
    out += scope;
  }
  return out;
}

// The answer of an OAuth 2.0 token endpoint (also the metadata server's): the token and
// its lifetime, or the error with the endpoint's code and description.
TokenFetcher::Fetched ReadTokenAnswer(const HttpResponse& answer, const std::string& where) {
  TokenFetcher::Fetched out;
  // Parsing without exceptions: a body that is not JSON yields a value that is no object, so an
  // HTML error page still ends in an error with its HTTP status.
  Json doc = Json::parse(answer.body, nullptr, false);
  if (answer.status < 200 || answer.status >= 300) {
    std::string code, description;
    if (doc.is_object()) {
      if (doc.contains("error") && doc["error"].is_string()) code = doc["error"].get<std::string>();
      if (doc.contains("error_description") && doc["error_description"].is_string())
        description = doc["error_description"].get<std::string>();
    }
    out.error = "token request to " + where + " refused (HTTP " + std::to_string(answer.status) + ")";
    // The description is added only behind a code, as in "refused (HTTP 400): invalid_grant:
    // <description>".
    if (!code.empty()) out.error += ": " + code + (description.empty() ? "" : ": " + description);
    return out;
  }
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string() ||
      doc["access_token"].get<std::string>().empty()) {
    out.error = "token answer of " + where + " has no access_token";
    return out;
  }
  out.token = doc["access_token"].get<std::string>();
  // The token is sent inside a request header line, which a CR or LF would break in two.
  if (out.token.find_first_of("\r\n") != std::string::npos) {
    out.token.clear();
    out.error = "token answer of " + where + " holds a malformed access_token";
    return out;
  }
  std::int64_t seconds = 3600;  // the usual lifetime, when the answer names none
  if (doc.contains("expires_in") && doc["expires_in"].is_number_integer())
    seconds = doc["expires_in"].get<std::int64_t>();
  // The bounds keep the later time arithmetic small and non-negative: -5 becomes 0 and 100000
  // becomes 86400. A lifetime of 0 still hands out this token once, and the next Token() call
  // fetches again. An expires_in that is not an integer leaves the 3600 in place.
  out.lifetime = std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, 24 * 3600));
  return out;
}

// Shared by the two fetchers made from credentials files. A transport failure is turned into an
// error text here, so Credentials::Token has only the error field to look at.
TokenFetcher::Fetched PostForToken(const std::string& uri, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = uri;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = body;
  request.max_body = kMaxTokenAnswer;
  try {
    return ReadTokenAnswer(Perform(request), uri);
  } catch (const HttpError& error) {
    TokenFetcher::Fetched out;
    out.error = "token request to " + uri + " failed: " + error.what();
    return out;
  }
}

// Signs a new assertion for each fetch, since an assertion expires an hour after its issue time
// while the key stays usable for as long as the object lives.
class ServiceAccountFetcher final : public TokenFetcher {
 public:
  ServiceAccountFetcher(std::string email, std::string key_pem, std::string key_id, std::string token_uri,
                        std::string scope)
      : email_(std::move(email)),
        key_pem_(std::move(key_pem)),
        key_id_(std::move(key_id)),
        token_uri_(std::move(token_uri)),
        scope_(std::move(scope)) {}

  Fetched Fetch() override {
    // The claims carry Unix time, so this must be the wall clock; the token cache in Credentials
    // measures with the steady clock instead, which clock adjustments do not move.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    AssertionResult signed_jwt = SignAssertion(key_pem_, key_id_, email_, scope_, token_uri_, now);
    if (!signed_jwt.error.empty()) return {{}, {}, signed_jwt.error};
    return PostForToken(token_uri_,
                        Form({{"grant_type", kJwtBearerGrant}, {"assertion", signed_jwt.assertion}}));
  }

 private:
  std::string email_, key_pem_, key_id_, token_uri_, scope_;
};

// Trades the stored refresh token for an access token. No scope is sent, so the scopes given to
// CredentialsFromJson have no effect on this kind.
class UserFetcher final : public TokenFetcher {
 public:
  UserFetcher(std::string client_id, std::string client_secret, std::string refresh_token,
              std::string token_uri)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        token_uri_(std::move(token_uri)) {}

  Fetched Fetch() override {
    return PostForToken(token_uri_, Form({{"grant_type", "refresh_token"},
                                          {"client_id", client_id_},
                                          {"client_secret", client_secret_},
                                          {"refresh_token", refresh_token_}}));
  }

 private:
  std::string client_id_, client_secret_, refresh_token_, token_uri_;
};

// Asks the metadata server for the token of the host's service account. The address is always
// plain http and does not pass through TokenUriProblem.
class MetadataFetcher final : public TokenFetcher {
 public:
  MetadataFetcher(std::string host, std::string scopes)
      : host_(std::move(host)), scopes_(std::move(scopes)) {}

  Fetched Fetch() override {
    const std::string where = "the metadata server at " + host_;
    HttpRequest request;
    request.url = "http://" + host_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    // The scopes arrive joined with commas, which FormEncode turns into "%2C"; an empty list
    // leaves the parameter out.
    if (!scopes_.empty()) request.url += "?scopes=" + FormEncode(scopes_);
    // The metadata server refuses requests that lack this header.
    request.headers = {{"Metadata-Flavor", "Google"}};
    request.max_body = kMaxTokenAnswer;
    try {
      return ReadTokenAnswer(Perform(request), where);
    } catch (const HttpError& error) {
      return {{}, {}, "token request to " + where + " failed: " + error.what()};
    }
  }

 private:
  std::string host_, scopes_;
};

// A missing field and one that is not a string both come back empty, so the callers test for empty
// only.
std::string Field(const Json& doc, const char* name) {
  if (!doc.contains(name) || !doc[name].is_string()) return {};
  return doc[name].get<std::string>();
}

CredentialsResult Fail(std::string error) { return {nullptr, std::move(error)}; }

// Errors carry the label and not the path, and content is set only on success.
bool ReadSmallFile(const std::string& path, const std::string& label, std::string& content,
                   std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the " + label;
    return false;
  }
  std::ostringstream out;
  char buffer[8192];
  // The last read usually comes up short and fails, yet gcount() still tells what arrived: 10000
  // bytes come as 8192 and then 1808. Without the second condition the tail would be lost.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out.write(buffer, in.gcount());
    // Checked after each block, so an oversized file is given up at most one buffer past the
    // limit; a file of exactly the limit passes.
    if (static_cast<std::size_t>(out.tellp()) > kMaxCredentialsFile) {
      error = "the " + label + " is larger than " + std::to_string(kMaxCredentialsFile) + " bytes";
      return false;
    }
  }
  // Reaching the end of the file also stops the loop, but only a real read error sets bad().
  if (in.bad()) {
    error = "cannot read the " + label;
    return false;
  }
  content = out.str();
  return true;
}

// Tests whether the file can be opened, so one that exists but may not be read counts as absent
// and DefaultCredentials moves on.
bool FileExists(const std::string& path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// Whether the metadata server answers at `host` (a short look, so that hosts outside
// Google Cloud are not held up).
bool MetadataServerAnswers(const std::string& host) {
  HttpRequest request;
  request.url = "http://" + host + "/computeMetadata/v1/";
  request.headers = {{"Metadata-Flavor", "Google"}};
  request.timeout = std::chrono::milliseconds(1000);
  request.connect_timeout = std::chrono::milliseconds(500);
  request.max_body = kMaxTokenAnswer;
  try {
    HttpResponse answer = Perform(request);
    // The reply header is the proof, not the status: some other server or proxy that answers at
    // this address is not taken for the metadata server.
    return answer.Header("Metadata-Flavor") == "Google";
  } catch (const HttpError&) {
    return false;
  }
}

}  // namespace

Credentials::Credentials(std::string kind, std::unique_ptr<TokenFetcher> fetcher)
    : kind_(std::move(kind)), fetcher_(std::move(fetcher)) {}

Credentials::~Credentials() = default;

// The mutex stays held during the fetch, so a second thread that finds the token stale waits and
// then gets the token just fetched instead of requesting its own.
TokenResult Credentials::Token() {
  std::lock_guard lock(mutex_);
  // Taken before the fetch, so the time the request takes counts against the lifetime and the
  // refresh comes early, not late.
  const auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now < refresh_at_) return {token_, {}};
  if (!fetcher_) return {{}, "gcp: no credentials available"};
  TokenFetcher::Fetched fetched = fetcher_->Fetch();
  // Failed fetches are counted too.
  ++fetches_;
  if (!fetched.error.empty()) {
    token_.clear();
    return {{}, fetched.error};
  }
  // Refreshed kRefreshMargin before the end, or after three quarters of a short lifetime.
  const auto margin = std::min<std::chrono::steady_clock::duration>(kRefreshMargin, fetched.lifetime / 4);
  token_ = std::move(fetched.token);
  // A token of 3600 s has a margin of min(300, 900) = 300 s and is renewed after 3300 s; one of
  // 600 s has min(300, 150) = 150 s and is renewed after 450 s.
  refresh_at_ = now + fetched.lifetime - margin;
  return {token_, {}};
}

// The comparison protects a newer token. If two threads were refused with token A and the first
// has already fetched B, the second's call still names A and leaves B cached.
void Credentials::Invalidate(const std::string& refused) {
  std::lock_guard lock(mutex_);
  if (token_ == refused) token_.clear();
}

int Credentials::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

// Builds "<header>.<claims>", signs that text with RSA and SHA-256, and appends the signature as
// the third segment. The issue time is a parameter and the ordered JSON keeps the fields in the
// order written, so equal inputs give an equal assertion.
AssertionResult SignAssertion(const std::string& private_key_pem, const std::string& key_id,
                              const std::string& client_email, const std::string& scope,
                              const std::string& audience, std::int64_t issued_at) {
  OrderedJson header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!key_id.empty()) header["kid"] = key_id;
  OrderedJson claims = {{"iss", client_email},
                        {"scope", scope},
                        {"aud", audience},
                        {"iat", issued_at},
                        {"exp", issued_at + kAssertionLifetime.count()}};
  const std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());

  // The BIO reads the caller's string in place without copying it, so the string must stay
  // unchanged until the key is parsed.
  ossl::Bio bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  if (!bio) return {{}, "cannot read the private key"};
  ossl::PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return {{}, "the private key is not a PEM private key"};
  // The header has already promised RS256, so a key of another type, such as an EC key, could only
  // give a signature that does not match it.
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return {{}, "the private key is not an RSA key"};
  const auto* input = reinterpret_cast<const unsigned char*>(signing_input.data());
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  std::string signature;
  // The call with a null buffer only asks for the largest signature size; the second call below
  // signs. A 2048-bit key gives 256 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, input, signing_input.size()) != 1) {
    return {{}, "cannot sign with the private key"};
  }
  signature.resize(length);
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, input,
                     signing_input.size()) != 1) {
    return {{}, "cannot sign with the private key"};
  }
  // The second call sets length to the bytes actually written, which may be fewer than the size
  // first reported.
  signature.resize(length);
  return {signing_input + "." + Base64Url(signature), {}};
}

// Checks everything that can be checked without the network, so a bad file fails here and not at
// the first token request. The order of the checks decides which error is reported when several
// apply.
CredentialsResult CredentialsFromJson(std::string_view json, const std::vector<std::string>& scopes,
                                      const std::string& source) {
  Json doc = Json::parse(json, nullptr, false);
  if (!doc.is_object()) return Fail(source + " is not a JSON object");
  const std::string type = Field(doc, "type");
  if (type == "service_account") {
    const std::string email = Field(doc, "client_email");
    const std::string key = Field(doc, "private_key");
    std::string token_uri = Field(doc, "token_uri");
    if (token_uri.empty()) token_uri = kDefaultTokenUri;
    if (email.empty()) return Fail(source + ": service account key has no client_email");
    if (key.empty()) return Fail(source + ": service account key has no private_key");
    if (std::string problem = TokenUriProblem(token_uri); !problem.empty())
      return Fail(source + ": " + problem);
    // The key is checked now, so that an unusable file fails when it is loaded.
    AssertionResult probe = SignAssertion(key, {}, email, {}, token_uri, 0);
    // The probe assertion is thrown away, so its empty scope and issue time 0 do not matter; only
    // its error does.
    if (!probe.error.empty()) return Fail(source + ": " + probe.error);
    // The scope claim takes a space-separated list, whereas the metadata server is given commas.
    auto fetcher = std::make_unique<ServiceAccountFetcher>(email, key, Field(doc, "private_key_id"),
                                                           token_uri, Join(scopes, ' '));
    return {std::make_shared<Credentials>(type, std::move(fetcher)), {}};
  }
  if (type == "authorized_user") {
    const std::string client_id = Field(doc, "client_id");
    const std::string client_secret = Field(doc, "client_secret");
    const std::string refresh_token = Field(doc, "refresh_token");
    std::string token_uri = Field(doc, "token_uri");
    if (token_uri.empty()) token_uri = kDefaultTokenUri;
    if (client_id.empty() || client_secret.empty() || refresh_token.empty()) {
      return Fail(source + ": user credentials need client_id, client_secret and refresh_token");
    }
    if (std::string problem = TokenUriProblem(token_uri); !problem.empty())
      return Fail(source + ": " + problem);
    auto fetcher = std::make_unique<UserFetcher>(client_id, client_secret, refresh_token, token_uri);
    return {std::make_shared<Credentials>(type, std::move(fetcher)), {}};
  }
  if (type.empty()) return Fail(source + " has no \"type\" field");
  return Fail(source + ": unsupported credentials type [" + type + "]");
}

CredentialsResult CredentialsFromFile(const std::string& path, const std::vector<std::string>& scopes,
                                      const std::string& label) {
  std::string content, error;
  // The third value sets unreadable, which marks only a failure to read the file; content that is
  // read but unusable comes back with the flag false. GCSClient::Connect tells the two apart by
  // it.
  if (!ReadSmallFile(path, label, content, error)) return {nullptr, error, true};
  return CredentialsFromJson(content, scopes, "the " + label);
}

// The first source found decides. A key file that is named but broken returns its error and does
// not fall through to the next source.
CredentialsResult DefaultCredentials(const std::vector<std::string>& scopes) {
  if (std::string named = Env("GOOGLE_APPLICATION_CREDENTIALS"); !named.empty()) {
    return CredentialsFromFile(named, scopes, "credentials file named by GOOGLE_APPLICATION_CREDENTIALS");
  }
  std::string folder = Env("CLOUDSDK_CONFIG");
  // CLOUDSDK_CONFIG replaces the folder under HOME; when it is set, the home folder is not
  // searched as well.
  if (folder.empty() && !Env("HOME").empty()) folder = Env("HOME") + "/.config/gcloud";
  if (!folder.empty()) {
    const std::string well_known = folder + "/application_default_credentials.json";
    if (FileExists(well_known)) return CredentialsFromFile(well_known, scopes, "well-known credentials file");
  }
  std::string host = Env("GCE_METADATA_HOST");
  // The probe comes last because it can cost up to a second off Google Cloud. A host from
  // GCE_METADATA_HOST is used without probing, so a wrong one shows up only when a token is
  // requested.
  if (host.empty() && MetadataServerAnswers(kMetadataAddress)) host = kMetadataAddress;
  if (!host.empty()) {
    return {std::make_shared<Credentials>("metadata_server",
                                          std::make_unique<MetadataFetcher>(host, Join(scopes, ','))),
            {}};
  }
  return Fail(
      "could not find default credentials: set GOOGLE_APPLICATION_CREDENTIALS to a key file, run `gcloud "
      "auth "
      "application-default login`, or run on a Google Cloud host");
}

}  // namespace ombrix::google
