// S3 settings of the artifact store (`artifacts.s3` in the configuration file).
//
// The record is the artifact store's own description of its object store; it lives in this
// header of its own, apart from the rest of the configuration record, so that the artifact store
// can take it over without touching the keys, the defaults or the loading code. Loading
// (file keys, `CVN_S3_*` variables, secret files) and validation stay in package config.
//
// Thread-safety: a plain value; copy freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cvn::config {

// TLS settings towards the object store (`artifacts.s3.tls`).
struct S3TLSConfig {
  std::string CABundlePath;         // ca_bundle_path: PEM file of extra trusted CA certificates
  std::string ServerName;           // server_name: name expected in the server certificate
  std::string CertFile;             // cert_file: client certificate file
  std::string KeyFile;              // key_file: client key file
  bool InsecureSkipVerify = false;  // insecure_skip_verify: do not verify the server certificate

  bool operator==(const S3TLSConfig&) const = default;
};

// Object store location, credentials and transfer settings. Secrets (access_key_id,
// secret_access_key, session_token) are never part of a message or a log line.
struct S3Config {
  std::string Endpoint;                 // endpoint: object store endpoint URL
  std::string Bucket = "godot-builds";  // bucket: bucket of the artifacts
  std::string Region = "us-east-1";     // region
  std::string SigningRegion;            // signing_region: request signing region when it differs
  std::string Prefix = "artifacts";     // prefix: key prefix of artifact objects
  std::string AccessKeyID;              // access_key_id: static access key id
  std::string AccessKeyIDFile;          // access_key_id_file: file holding access_key_id
  std::string SecretAccessKey;          // secret_access_key: static secret access key
  std::string SecretAccessKeyFile;      // secret_access_key_file: file holding secret_access_key
  std::string SessionToken;             // session_token: token of temporary credentials
  std::string SessionTokenFile;         // session_token_file: file holding session_token
  std::string Profile;                  // profile: shared-configuration profile
  std::vector<std::string> CredentialsFiles;  // credentials_files: shared credentials files
  std::vector<std::string> ConfigFiles;       // config_files: shared configuration files
  bool UsePathStyle = true;                   // use_path_style: path-style addressing
  S3TLSConfig TLS;                            // tls
  std::int64_t PartSize = 0;     // part_size: multipart part size in bytes; 0 = client default
  std::int64_t Concurrency = 0;  // concurrency: parallel part uploads; 0 = client default

  bool operator==(const S3Config&) const = default;
};

}  // namespace cvn::config
