// Settings of the S3 artifact store (`artifacts.s3` in the configuration file).
//
// The records belong to the artifact store; the configuration loader fills them (file keys,
// `CVN_S3_*` variables, secret files) and validates them. Defaults here are the configuration's
// defaults. Credentials (access_key_id, secret_access_key, session_token) are never part of a
// rendering: `String` and `LogValue` show only where the store is.
//
// Thread-safety: plain values; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/logging/value.h"

namespace cvn::artifact {

// TLS settings towards the object store (`artifacts.s3.tls`).
struct S3TLSConfig {
  std::string CABundlePath;         // ca_bundle_path: PEM file of extra trusted CA certificates
  std::string ServerName;           // server_name: name expected in the server certificate
  std::string CertFile;             // cert_file: PEM client certificate
  std::string KeyFile;              // key_file: PEM client key
  bool InsecureSkipVerify = false;  // insecure_skip_verify: do not verify the server certificate

  bool operator==(const S3TLSConfig&) const = default;
};

// Object store location, credentials and transfer settings.
struct S3Config {
  std::string Endpoint;                 // endpoint: base URL; empty means the public AWS service
  std::string Bucket = "godot-builds";  // bucket: required
  std::string Region = "us-east-1";     // region: empty means us-east-1
  std::string SigningRegion;            // signing_region: replaces the region signed for
  std::string Prefix = "artifacts";     // prefix: key prefix of all artifacts
  std::string AccessKeyID;              // access_key_id: static access key id
  std::string AccessKeyIDFile;          // access_key_id_file: file holding access_key_id
  std::string SecretAccessKey;          // secret_access_key: static secret key
  std::string SecretAccessKeyFile;      // secret_access_key_file: file holding secret_access_key
  std::string SessionToken;             // session_token: token of temporary static credentials
  std::string SessionTokenFile;         // session_token_file: file holding session_token
  std::string Profile;                  // profile: shared-configuration profile
  std::vector<std::string> CredentialsFiles;  // credentials_files: instead of the default ones
  std::vector<std::string> ConfigFiles;       // config_files: instead of the default ones
  bool UsePathStyle = true;                   // use_path_style: bucket in the path
  S3TLSConfig TLS;                            // tls
  std::int64_t PartSize = 0;     // part_size: bytes per multipart part; 0 = the store's default
  std::int64_t Concurrency = 0;  // concurrency: parts in flight; 0 = the store's default

  bool operator==(const S3Config&) const = default;

  // "s3 <endpoint>/<bucket> prefix=<prefix>", with "aws" for an empty endpoint.
  std::string String() const;
  // A group of endpoint, bucket, region and prefix.
  logging::Value LogValue() const;
};

}  // namespace cvn::artifact
