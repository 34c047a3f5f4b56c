// Storage connection strings: the endpoint, account and key they give, and the errors of
// malformed ones, which never show the key.
#include "remote/objstore/azure_connection_string.h"

#include <gtest/gtest.h>

namespace ombrix::remote::objstore {
namespace {

// Runs tables of connection strings through ParseAzureConnectionString and compares the outcome
// with literal text. The first test checks the endpoint, account and key of strings that parse;
// the second checks the exact error of strings that do not. The tests share no state and need no
// running service, so a new case is just another row.
TEST(AzureConnectionString, GivesEndpointAccountAndKey) {
  struct Case {
    std::string text, endpoint, account, key;
  } cases[] = {
      {"DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey=a2V5==;"
       "BlobEndpoint=http://127.0.0.1:10000/devstoreaccount1;",
       "http://127.0.0.1:10000/devstoreaccount1", "devstoreaccount1", "a2V5=="},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=k==;EndpointSuffix=core.chinacloudapi.cn",
       "https://acct.blob.core.chinacloudapi.cn", "acct", "k=="},
      {"accountname=acct; ACCOUNTKEY = k ;defaultendpointsprotocol=https",
       "https://acct.blob.core.windows.net", "acct", "k"},
      {"AccountName=acct;AccountKey=k;QueueEndpoint=http://q", "", "acct", "k"},
      {"BlobEndpoint=https://private.example/blob;SharedAccessSignature=sv=1&sig=x",
       "https://private.example/blob", "", ""},
  };
  // Row three shows that names match in any letter case, that blanks around names and values are
  // dropped, and that the suffix defaults to core.windows.net. Row four has neither protocol nor
  // BlobEndpoint: it parses, with an empty endpoint.
  for (const Case& c : cases) {
    auto parsed = ParseAzureConnectionString(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->blob_endpoint, c.endpoint) << c.text;
    EXPECT_EQ(parsed->account_name, c.account) << c.text;
    EXPECT_EQ(parsed->account_key, c.key) << c.text;
  }
}

TEST(AzureConnectionString, MalformedStringsFailWithoutShowingTheKey) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"AccountName=acct;AccountKeysecretkey", "connection string: every part must be Key=Value"},
      {"=secretkey", "connection string: every part must be Key=Value"},
      {"AccountKey=secretkey;accountkey=secretkey", "connection string: accountkey is given twice"},
      {"UseDevelopmentStorage=true",
       "connection string: UseDevelopmentStorage is not supported; give BlobEndpoint, AccountName and "
       "AccountKey"},
      {"DefaultEndpointsProtocol=https;AccountKey=secretkey",
       "connection string: AccountName is needed to form the blob endpoint"},
      {"DefaultEndpointsProtocol=ftp;AccountName=a;AccountKey=secretkey",
       "connection string: DefaultEndpointsProtocol must be https or http"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseAzureConnectionString(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    // Guards the secret on its own, so it still fails if an expected text above is edited to quote
    // the bad part, as in the row where AccountKeysecretkey lacks its equals sign.
    EXPECT_EQ(parsed.error().find("secretkey"), std::string::npos);
  }
}

}  // namespace
}  // namespace ombrix::remote::objstore
