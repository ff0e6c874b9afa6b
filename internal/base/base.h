// The process-wide building blocks that every other package uses instead of inventing its own;
// `base` depends on no package of ours. Namespace `cvn`. One header per block:
//
//   error.h      `Error`, `Result<T>`, `Status`: errors as values, wrapping, fixed errors found
//                through the chain (`Is`), typed payloads (`As`)
//   context.h    `Context`: cancellation, deadlines, request values, callbacks on cancel
//   sync.h       `Channel`, `Notification`, `WaitGroup`, `Ticker`, `FirstError`
//   mutex.h      `Mutex` and the lock annotations that clang's -Wthread-safety checks
//   format.h     quoting with backslash escapes, list and boolean texts
//   strings.h    ASCII and Unicode trimming, lower-casing, UTF-8 helpers
//   duration.h   duration text and parsing ("1m30s")
//   time.h       RFC 3339 and HTTP dates, the log-line time form
//   json.h       the JSON writer whose bytes are fixed (API bodies, hashes) and strict decoding
//   fs.h         whole-file reads, directory listing, MkdirAll, RemoveAll, `UniqueFd`
//   path.h       lexical path cleaning, joining and matching
//   beneath.h    opening files without leaving a directory
//   io.h         the `Reader` and `ReadCloser` interfaces
//   process.h    child processes from argument vectors, in their own process group; usable CPUs
//   netip.h      IP addresses and prefixes, host:port splitting and joining
//   url.h        URL parsing, printing, redaction and form-encoded queries
//   crypto.h     SHA-256, HMAC, HKDF, AES-256-GCM, random bytes, base64 and hex
//   ratelimit.h  a token bucket
//
// Each header states its own contract and thread-safety. This header declares nothing.
#pragma once
