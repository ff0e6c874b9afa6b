// One table of behaviour that every Store must show, run against each back end: the file-system
// store in the unit tests (store_test.cc) and the S3 store against s3rver (store_s3_test.cc).
//
// Each back end instantiates StoreBehaviourTest with a factory that makes a fresh, empty store for
// one test (a new directory, a new bucket) or says why the back end is unavailable.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/base/crypto.h"

namespace cvn::artifact::testing {

struct StoreFixture {
  std::shared_ptr<Store> store = nullptr;
  std::function<void()> cleanup = nullptr;  // may be empty
  std::string skip = {};  // non-empty: the back end is unavailable, skip with this
};

struct StoreBackend {
  std::string name;
  std::function<StoreFixture()> make;
};

inline std::string PrintBackend(const ::testing::TestParamInfo<StoreBackend>& info) {
  return info.param.name;
}

class StoreBehaviourTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  void SetUp() override {
    fixture_ = GetParam().make();
    if (!fixture_.skip.empty()) GTEST_SKIP() << fixture_.skip;
    ASSERT_NE(fixture_.store, nullptr);
    store_ = fixture_.store.get();
  }
  void TearDown() override {
    if (fixture_.cleanup) fixture_.cleanup();
  }

  Ref MustPut(std::string_view job, std::string_view name, std::string_view content) {
    StringReader r(content);
    Result<Ref> ref = store_->Put(ctx_, job, name, r);
    EXPECT_TRUE(ref.has_value()) << ref.error().Text();
    return ref.value_or(Ref{});
  }

  std::string MustRead(std::string_view job, std::string_view name, Ref* ref = nullptr) {
    Result<Opened> opened = store_->Open(ctx_, job, name);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (!opened) return "";
    if (ref != nullptr) *ref = opened->ref;
    Result<std::string> data = ReadAll(*opened->body);
    EXPECT_TRUE(data.has_value()) << data.error().Text();
    EXPECT_TRUE(opened->body->Close().has_value());
    return data.value_or("");
  }

  std::vector<std::string> Names(std::string_view job) {
    Result<std::vector<Ref>> refs = store_->List(ctx_, job);
    EXPECT_TRUE(refs.has_value()) << refs.error().Text();
    std::vector<std::string> names;
    for (const Ref& r : refs.value_or(std::vector<Ref>{})) names.push_back(r.Name);
    return names;
  }

  Context ctx_;
  StoreFixture fixture_;
  Store* store_ = nullptr;
};

inline void ExpectNear(Time got, Time want, std::chrono::seconds slack) {
  const auto diff = got > want ? got - want : want - got;
  EXPECT_LE(diff, slack) << FormatRFC3339Nano(got) << " vs " << FormatRFC3339Nano(want);
}

TEST_P(StoreBehaviourTest, PutStatOpenAgree) {
  const std::string content = "#!/bin/sh\necho built\n" + std::string(70000, 'x');
  const Time before = std::chrono::system_clock::now();
  const Ref put = MustPut("job-1", "godot.linuxbsd.editor.x86_64", content);
  const Time after = std::chrono::system_clock::now();

  EXPECT_EQ(put.JobID, "job-1");
  EXPECT_EQ(put.Name, "godot.linuxbsd.editor.x86_64");
  EXPECT_EQ(put.Size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(put.SHA256, Sha256Hex(content));
  EXPECT_GE(put.CreatedAt, before - std::chrono::seconds(1));
  EXPECT_LE(put.CreatedAt, after);

  Result<Ref> stat = store_->Stat(ctx_, "job-1", "godot.linuxbsd.editor.x86_64");
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  EXPECT_EQ(stat->JobID, put.JobID);
  EXPECT_EQ(stat->Name, put.Name);
  EXPECT_EQ(stat->Size, put.Size);
  EXPECT_EQ(stat->SHA256, put.SHA256);
  ExpectNear(stat->CreatedAt, put.CreatedAt, std::chrono::seconds(5));

  Ref opened;
  EXPECT_EQ(MustRead("job-1", "godot.linuxbsd.editor.x86_64", &opened), content);
  EXPECT_EQ(opened, *stat);
}

TEST_P(StoreBehaviourTest, EmptyContent) {
  const Ref put = MustPut("job-1", "empty.bin", "");
  EXPECT_EQ(put.Size, 0);
  EXPECT_EQ(put.SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Result<Ref> stat = store_->Stat(ctx_, "job-1", "empty.bin");
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  EXPECT_EQ(stat->Size, 0);
  EXPECT_EQ(MustRead("job-1", "empty.bin"), "");
}

TEST_P(StoreBehaviourTest, SecondPutReplacesContentAndRecord) {
  const Ref first = MustPut("job-1", "out.zip", "first version, longer");
  const Ref second = MustPut("job-1", "out.zip", "second");
  EXPECT_EQ(second.Size, 6);
  EXPECT_EQ(second.SHA256, Sha256Hex("second"));
  EXPECT_GE(second.CreatedAt, first.CreatedAt);
  Result<Ref> stat = store_->Stat(ctx_, "job-1", "out.zip");
  ASSERT_TRUE(stat.has_value()) << stat.error().Text();
  EXPECT_EQ(stat->Size, 6);
  EXPECT_EQ(stat->SHA256, Sha256Hex("second"));
  EXPECT_EQ(MustRead("job-1", "out.zip"), "second");
  EXPECT_EQ(Names("job-1"), std::vector<std::string>{"out.zip"});
}

TEST_P(StoreBehaviourTest, ListIsByNameAndPerJob) {
  for (const char* name : {"b", "a.txt", "A", "a+b", "z-9", "a_b"}) MustPut("j1", name, name);
  MustPut("j10", "other", "x");  // a job id that extends another must not leak into its list
  EXPECT_EQ(Names("j1"), (std::vector<std::string>{"A", "a+b", "a.txt", "a_b", "b", "z-9"}));
  EXPECT_EQ(Names("j10"), std::vector<std::string>{"other"});
  EXPECT_TRUE(Names("never-stored").empty());

  Result<std::vector<Ref>> refs = store_->List(ctx_, "j1");
  ASSERT_TRUE(refs.has_value());
  for (const Ref& r : *refs) {
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.JobID, "j1");
    EXPECT_EQ(r.Size, static_cast<std::int64_t>(r.Name.size()));
  }
}

TEST_P(StoreBehaviourTest, DeleteRemovesOnlyThatJob) {
  MustPut("j1", "a", "1");
  MustPut("j1", "b", "2");
  MustPut("j10", "a", "3");
  ASSERT_TRUE(store_->Delete(ctx_, "j1").has_value());
  EXPECT_TRUE(Names("j1").empty());
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    Result<Ref> stat = store_->Stat(ctx_, "j1", name);
    ASSERT_FALSE(stat.has_value());
    EXPECT_TRUE(Is(stat.error(), ErrArtifactNotFound)) << stat.error().Text();
  }
  EXPECT_EQ(MustRead("j10", "a"), "3");
  // Deleting again, or a job that never stored anything, succeeds.
  EXPECT_TRUE(store_->Delete(ctx_, "j1").has_value());
  EXPECT_TRUE(store_->Delete(ctx_, "never-stored").has_value());
}

TEST_P(StoreBehaviourTest, MissingArtifactIsNotFound) {
  MustPut("job-1", "present", "x");
  struct Case {
    std::string job, name;
  };
  for (const Case& c : {Case{"job-1", "absent"}, Case{"job-2", "present"}}) {
    SCOPED_TRACE(c.job + "/" + c.name);
    Result<Ref> stat = store_->Stat(ctx_, c.job, c.name);
    ASSERT_FALSE(stat.has_value());
    EXPECT_TRUE(Is(stat.error(), ErrArtifactNotFound)) << stat.error().Text();
    Result<Opened> opened = store_->Open(ctx_, c.job, c.name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), ErrArtifactNotFound)) << opened.error().Text();
  }
}

// Every operation refuses an id or name that can never name an artifact, with the not-found
// value, and a refused Put stores nothing.
TEST_P(StoreBehaviourTest, ImpossibleIdsAndNamesAreNotFound) {
  struct Case {
    std::string job, name, text;
  };
  const std::string long_name(129, 'a');
  const std::vector<Case> cases = {
      {"../etc", "passwd", "artifact not found: invalid job id \"../etc\""},
      {"", "x", "artifact not found: invalid job id \"\""},
      {".hidden", "x", "artifact not found: invalid job id \".hidden\""},
      {"a/b", "x", "artifact not found: invalid job id \"a/b\""},
      {"job", "", "artifact not found: invalid artifact name \"\""},
      {"job", long_name, "artifact not found: invalid artifact name \"" + long_name + "\""},
      {"job", ".env", "artifact not found: invalid artifact name \".env\""},
      {"job", "-rf", "artifact not found: invalid artifact name \"-rf\""},
      {"job", "a b", "artifact not found: invalid artifact name \"a b\""},
      {"job", "dir/file", "artifact not found: invalid artifact name \"dir/file\""},
      {"job", "caf\xc3\xa9", "artifact not found: invalid artifact name \"caf\xc3\xa9\""},
      {"job", "x\n", "artifact not found: invalid artifact name \"x\\n\""},
      // A name that would land on another artifact's sidecar in the file-system layout.
      {"job", "godot.x86_64.meta.json",
       "artifact not found: invalid artifact name \"godot.x86_64.meta.json\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("job=" + c.job + " name=" + c.name);
    StringReader r("data");
    Result<Ref> put = store_->Put(ctx_, c.job, c.name, r);
    ASSERT_FALSE(put.has_value());
    EXPECT_TRUE(Is(put.error(), ErrArtifactNotFound));
    EXPECT_EQ(put.error().Text(), c.text);
    Result<Ref> stat = store_->Stat(ctx_, c.job, c.name);
    ASSERT_FALSE(stat.has_value());
    EXPECT_TRUE(Is(stat.error(), ErrArtifactNotFound));
    EXPECT_EQ(stat.error().Text(), c.text);
    Result<Opened> opened = store_->Open(ctx_, c.job, c.name);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(Is(opened.error(), ErrArtifactNotFound));
    if (auto* p = dynamic_cast<Presigner*>(store_)) {
      Result<std::string> url = p->PresignGet(ctx_, c.job, c.name, std::chrono::minutes(5));
      ASSERT_FALSE(url.has_value());
      EXPECT_TRUE(Is(url.error(), ErrArtifactNotFound));
    }
  }
  // Operations on a job id alone check it as a name too.
  for (const char* job : {"../etc", "", ".x", "a/b", "job.meta.json"}) {
    SCOPED_TRACE(job);
    Result<std::vector<Ref>> list = store_->List(ctx_, job);
    ASSERT_FALSE(list.has_value());
    EXPECT_TRUE(Is(list.error(), ErrArtifactNotFound));
    Status del = store_->Delete(ctx_, job);
    ASSERT_FALSE(del.has_value());
    EXPECT_TRUE(Is(del.error(), ErrArtifactNotFound));
  }
  EXPECT_TRUE(Names("job").empty());
}

TEST_P(StoreBehaviourTest, BoundaryNamesAreAccepted) {
  const std::string longest(128, 'n');
  for (const std::string& name : {longest, std::string("9a._+-Z"), std::string("a")}) {
    SCOPED_TRACE(name);
    MustPut(longest, name, name);
    EXPECT_EQ(MustRead(longest, name), name);
  }
}

}  // namespace cvn::artifact::testing
