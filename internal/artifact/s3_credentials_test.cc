#include "internal/artifact/s3_credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/testsupport/temp_dir_test.h"

namespace cvn::artifact {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_dir_.path();
    std::filesystem::create_directories(dir_ + "/home/.aws");
    env_["HOME"] = dir_ + "/home";
  }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_ + "/" + rel) << text;
  }
  EnvLookup Env() {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  // The access key id that the chain picks, "none", or "error: <text>".
  std::string Pick(const S3Config& cfg) {
    Result<std::optional<sigv4::Credentials>> c = ResolveCredentials(cfg, Env());
    if (!c) return "error: " + c.error().Text();
    if (!*c) return "none";
    return (*c)->AccessKeyID + "/" + (*c)->SecretAccessKey + "/" + (*c)->SessionToken;
  }

  testsupport::TempDir tmp_dir_{"cvn-creds"};
  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(CredentialsTest, ChainOrder) {
  Write("home/.aws/credentials",
        "# shared\n[default]\naws_access_key_id = FILE_DEFAULT\naws_secret_access_key=s1\n"
        "[ci]\naws_access_key_id=FILE_CI\naws_secret_access_key = s2\naws_session_token = t2\n");
  Write("home/.aws/config",
        "[default]\nregion = eu-west-1\n[profile cfgonly]\naws_access_key_id=CFG\n"
        "aws_secret_access_key=s3\n[ci]\naws_access_key_id=NOT_A_PROFILE\n");
  S3Config cfg;

  EXPECT_EQ(Pick(cfg), "FILE_DEFAULT/s1/");
  env_["AWS_ACCESS_KEY_ID"] = "ENV";
  env_["AWS_SECRET_ACCESS_KEY"] = "se";
  env_["AWS_SESSION_TOKEN"] = "te";
  EXPECT_EQ(Pick(cfg), "ENV/se/te");
  // A named profile wins over the environment's keys, from the setting or AWS_PROFILE.
  env_["AWS_PROFILE"] = "ci";
  EXPECT_EQ(Pick(cfg), "FILE_CI/s2/t2");
  cfg.Profile = "cfgonly";
  EXPECT_EQ(Pick(cfg), "CFG/s3/");
  // Static keys win over everything, as soon as either key is set.
  cfg.SecretAccessKey = "static-secret";
  EXPECT_EQ(Pick(cfg), "/static-secret/");
}

TEST_F(CredentialsTest, ConfiguredFilesReplaceTheDefaults) {
  Write("home/.aws/credentials", "[default]\naws_access_key_id=HOME\naws_secret_access_key=x\n");
  Write("a", "[p]\naws_access_key_id=A\naws_secret_access_key=a\n");
  Write("b", "[p]\naws_access_key_id=B\n");
  Write("c", "[profile p]\naws_access_key_id=C\naws_secret_access_key=c\naws_session_token=tc\n");
  S3Config cfg;
  cfg.Profile = "p";
  cfg.CredentialsFiles = {dir_ + "/a", dir_ + "/missing", dir_ + "/b"};
  // Later files override earlier ones key by key; credentials files override config files.
  cfg.ConfigFiles = {dir_ + "/c"};
  EXPECT_EQ(Pick(cfg), "B/a/tc");

  cfg.Profile = "";
  EXPECT_EQ(Pick(cfg), "none");  // the default profile is in neither configured file
  env_["AWS_SHARED_CREDENTIALS_FILE"] = dir_ + "/a";
  cfg.CredentialsFiles.clear();
  cfg.ConfigFiles.clear();
  EXPECT_EQ(Pick(cfg), "none");
  env_["AWS_PROFILE"] = "p";
  EXPECT_EQ(Pick(cfg), "A/a/");
}

TEST_F(CredentialsTest, NamedProfileMustExistAndHoldKeys) {
  Write("home/.aws/config", "[profile role]\nrole_arn = arn:aws:iam::1:role/x\n");
  S3Config cfg;
  cfg.Profile = "nope";
  EXPECT_EQ(Pick(cfg), "error: failed to get shared config profile, nope");
  cfg.Profile = "role";
  EXPECT_EQ(Pick(cfg),
            "error: shared config profile \"role\" has no aws_access_key_id and "
            "aws_secret_access_key (roles, single sign-on and credential processes are not "
            "supported)");
  // Nothing anywhere is not an error: calls fail later, saying so.
  cfg.Profile = "";
  EXPECT_EQ(Pick(cfg), "none");
  env_["AWS_ACCESS_KEY"] = "OLDNAME";
  env_["AWS_SECRET_KEY"] = "old";
  EXPECT_EQ(Pick(cfg), "OLDNAME/old/");
}

}  // namespace
}  // namespace cvn::artifact
