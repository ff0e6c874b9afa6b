// The preparer factories over the source assembler: what each job's copy is bound to, and that
// every copy takes the engine-mirror locks from one table.
#include "internal/source/preparer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/registry/catalog.h"
#include "internal/source/assembler_peer_test.h"

namespace cvn::source {
namespace {

const Assembler& AssemblerOf(const std::unique_ptr<job::Preparer>& p) {
  auto* sp = dynamic_cast<SourcePreparer*>(p.get());
  EXPECT_NE(sp, nullptr);
  static const Assembler none = NewAssembler("", "", "");
  return sp != nullptr ? sp->assembler() : none;
}

// The lock table a copy of `a` uses.
std::shared_ptr<registry::MirrorLocks> LocksOf(const Assembler& a) {
  return AssemblerPeer::Locks(a);
}

TEST(SourcePreparerTest, FactoriesBindEachJobAndShareTheEngineLocks) {
  catalog::Snapshot live;
  live.Major = 4;
  live.Minor = 1;
  Assembler shared = NewAssembler(
      "/srv/godot.git", "/data/cache", "/data/ws",
      std::make_shared<const registry::Registry>(registry::Registry::New(
          std::make_shared<registry::SnapshotCatalog>(live), gitcmd::Runner{}, "/data/cache")));
  std::string out;
  registry::TextWriter log = [&out](std::string_view text) { out += text; };

  auto plain = NewSourcePreparerFactory(shared)({"", 4, 3}, log);
  const Assembler& a = AssemblerOf(plain);
  EXPECT_EQ(AssemblerPeer::GodotRepo(a), "/srv/godot.git");
  EXPECT_EQ(AssemblerPeer::Major(a), 4);
  EXPECT_EQ(AssemblerPeer::Minor(a), 3);
  EXPECT_EQ(AssemblerPeer::Registry(a), AssemblerPeer::Registry(shared));  // the live catalog
  ASSERT_TRUE(AssemblerPeer::Log(a));
  AssemblerPeer::Log(a)("line\n");
  EXPECT_EQ(out, "line\n");

  catalog::Snapshot snap;
  snap.Repo = "https://example.com/fork.git";
  snap.Major = 4;
  snap.Minor = 4;
  auto frozen = NewSourceSnapshotPreparerFactory(shared)(snap, log);
  const Assembler& b = AssemblerOf(frozen);
  EXPECT_EQ(AssemblerPeer::GodotRepo(b), "https://example.com/fork.git");
  EXPECT_EQ(AssemblerPeer::Major(b), 4);
  EXPECT_EQ(AssemblerPeer::Minor(b), 4);
  ASSERT_NE(AssemblerPeer::Registry(b), nullptr);
  EXPECT_NE(AssemblerPeer::Registry(b),
            AssemblerPeer::Registry(shared));  // a copy that reads the snapshot
  EXPECT_EQ(AssemblerPeer::CacheDir(b), "/data/cache");

  // A version registered from another repository is built from it.
  auto fork = NewSourcePreparerFactory(shared)({"git://example.com/engine", 4, 3}, log);
  const Assembler& f = AssemblerOf(fork);
  EXPECT_EQ(AssemblerPeer::GodotRepo(f), "git://example.com/engine");
  EXPECT_EQ(AssemblerPeer::Registry(f), AssemblerPeer::Registry(shared));

  EXPECT_EQ(LocksOf(a), LocksOf(shared));
  EXPECT_EQ(LocksOf(b), LocksOf(shared));
  EXPECT_EQ(LocksOf(f), LocksOf(shared));

  // Every job of a factory shares the table the assembler was built with, call after call (an
  // assembler cannot be made without one).
  Assembler other = NewAssembler("/srv/godot.git", "", "");
  auto factory = NewSourcePreparerFactory(other);
  auto snapshots = NewSourceSnapshotPreparerFactory(other);
  auto first = LocksOf(AssemblerOf(factory({"", 4, 3}, nullptr)));
  EXPECT_EQ(first, LocksOf(other));
  EXPECT_EQ(LocksOf(AssemblerOf(factory({"", 4, 3}, nullptr))), first);
  auto s1 = LocksOf(AssemblerOf(snapshots(snap, nullptr)));
  EXPECT_EQ(LocksOf(AssemblerOf(snapshots(snap, nullptr))), s1);
}

TEST(SourcePreparerTest, PrepareAndCleanupAreTheAssemblers) {
  auto p =
      NewSourcePreparerFactory(NewAssembler("/srv/godot.git", "", "/data/ws"))({"", 4, 3}, nullptr);
  spec::BuildSpec spec;
  spec.GodotRef = "4.3-stable";
  auto got = p->Prepare(Context(), "JOB", spec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "source: CacheDir and WorkDir are required");
  EXPECT_TRUE(p->Cleanup(job::Workspace{}).has_value());
}

}  // namespace
}  // namespace cvn::source
