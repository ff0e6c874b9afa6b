// A large artifact streamed through the real HTTP server: the server reads the artifact only as
// fast as the client takes it, so what it holds stays bounded whatever the artifact's size.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/artifact/fs_store.h"
#include "internal/httpapi/loopback_test.h"
#include "internal/httpapi/server.h"

namespace cvn::httpapi {
namespace {

using namespace std::chrono_literals;

// The test stores a 256 MiB file of zeros, serves it over a loopback connection and reads it
// through a raw socket, so the test alone decides when bytes leave the connection. A wrapper
// around the file store adds each successful body read to an atomic counter shared with the test.
// The client takes a few MiB, pauses, and compares that counter with what it has received. It then
// drains the rest and checks that the header and the byte totals agree.
constexpr std::size_t kArtifactBytes = 256u << 20;
// Socket buffers on both ends of a loopback connection and the handler's copy buffer hold a few
// MiB; a server that read ahead of the client would hold the whole artifact.
constexpr std::size_t kMaxAhead = 24u << 20;

// Zeros, `left` of them.
class Zeros final : public Reader {
 public:
  explicit Zeros(std::size_t n) : left_(n) {}
  // Once nothing is left this returns 0, which marks the end of the data. The content is generated
  // into the caller's buffer, so the test never holds 256 MiB itself.
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.data(), n, '\0');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};

// Counts the bytes the server reads out of the store.
class CountingStore final : public artifact::Store {
 public:
  CountingStore(std::shared_ptr<artifact::Store> inner, std::atomic<std::size_t>& read)
      : inner_(std::move(inner)), read_(read) {}
  Status Delete(const Context& c, std::string_view id) override { return inner_->Delete(c, id); }
  Result<std::vector<artifact::Ref>> List(const Context& c, std::string_view id) override {
    return inner_->List(c, id);
  }
  Result<artifact::Opened> Open(const Context& c, std::string_view id,
                                std::string_view name) override {
    auto opened = inner_->Open(c, id, name);
    if (!opened) return opened;
    // Only the body is wrapped; the ref passes through unchanged, so the size in the headers is
    // still the inner store's.
    opened->body = std::make_unique<Counting>(std::move(opened->body), read_);
    return opened;
  }
  Result<artifact::Ref> Put(const Context& c, std::string_view id, std::string_view name,
                            Reader& body) override {
    return inner_->Put(c, id, name, body);
  }
  Result<artifact::Ref> Stat(const Context& c, std::string_view id,
                             std::string_view name) override {
    return inner_->Stat(c, id, name);
  }

 private:
  class Counting final : public ReadCloser {
   public:
    Counting(std::unique_ptr<ReadCloser> inner, std::atomic<std::size_t>& read)
        : inner_(std::move(inner)), read_(read) {}
    Result<std::size_t> Read(std::span<char> buf) override {
      auto n = inner_->Read(buf);
      // A failed read adds nothing and the final read adds 0, so a full download totals exactly
      // the artifact's size.
      if (n) read_ += *n;
      return n;
    }
    Status Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<ReadCloser> inner_;
    std::atomic<std::size_t>& read_;
  };
  std::shared_ptr<artifact::Store> inner_;
  std::atomic<std::size_t>& read_;
};

TEST(DownloadStreamTest, ServerReadsNoFurtherAheadThanTheClient) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cvn-download-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto fs = artifact::NewFSStore(dir.string());
  Zeros zeros(kArtifactBytes);
  auto put = fs->Put(Context(), "J1", "godot.bin", zeros);
  ASSERT_TRUE(put) << put.error().Text();

  // Declared before the store and the server, which hold references to it and are destroyed first.
  // It is atomic because the test reads it while a download may still be adding to it.
  std::atomic<std::size_t> read{0};
  CountingStore store(fs, read);
  Server s;
  // This store is no presigner, so the handler sends the bytes itself instead of redirecting.
  s.Artifacts = &store;
  RouteBindings b = s.Bindings();
  b.guards["token"] = [](HandlerFunc next) { return next; };
  testing::Loopback server(s.HandlerWith(b).value());
  ASSERT_TRUE(server.ok());

  const std::string addr = server.Base().substr(std::string("http://").size());
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // With "Connection: close" the end of the body closes the connection, so the last drain loop
  // ends on a recv of 0 instead of waiting out the poll timeout.
  const std::string request =
      "GET /api/v1/builds/J1/artifacts/godot.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  std::vector<char> buf(1 << 20);
  std::size_t received = 0;
  std::string head;
  // False means closed, failed or silent for 10 seconds, so a stalled server cannot hang the test.
  auto read_some = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    if (head.size() < 4096) head.append(buf.data(), std::min<std::size_t>(n, 4096));
    received += static_cast<std::size_t>(n);
    return true;
  };
  // One recv takes at most 1 MiB, so this stops below 5 MiB.
  while (received < (4u << 20) && read_some()) {
  }
  // The client stops reading; the server must stop too.
  std::this_thread::sleep_for(500ms);
  // The received count includes header bytes and can exceed the store's count. Subtracting the
  // smaller value avoids unsigned wraparound: 4194304 read and 4194504 received gives 0.
  const std::size_t ahead = read.load() - std::min(read.load(), received);
  EXPECT_LT(ahead, kMaxAhead) << "read " << read.load() << " bytes, client took " << received;
  EXPECT_LT(read.load(), kArtifactBytes / 2);
  while (read_some()) {
  }
  ::close(fd);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kArtifactBytes)), std::string::npos)
      << head.substr(0, 400);
  const std::size_t header_end = head.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  // The blank line's four bytes belong to the header, so they are subtracted too.
  EXPECT_EQ(received - (header_end + 4), kArtifactBytes);
  EXPECT_EQ(read.load(), kArtifactBytes);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cvn::httpapi
