// The schema the migrations leave: its constraints refuse what they must, deletes cascade or are
// refused as designed, and the whole shape matches testdata/schema.txt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/store/migrate.h"
#include "internal/store/pg_fixture_test.h"

namespace cvn::store {
namespace {

using ::testing::HasSubstr;

// Runs the migrations on the database at url_ before each test, so the tests meet the schema
// exactly as migrate leaves it. Statements go through pool_ and may land on different sessions, so
// a test must not count on session state or an open transaction carrying over from one call to the
// next.
class SchemaPgTest : public testing::FreshDatabaseTest {
 protected:
  void SetUp() override {
    FreshDatabaseTest::SetUp();
    // When the base SetUp skipped or failed, url_ may not lead to a database, so no pool is
    // opened.
    if (IsSkipped() || HasFatalFailure()) return;
    pool_ = testing::PoolFor(url_);
    auto st = migrate(Context(), pool_);
    // A fatal failure here keeps the test body from running. TearDown still runs, also after a
    // skip, so it has to cope with a pool_ that was never opened.
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    // The sessions are closed before the base class cleans up, because PostgreSQL refuses to drop
    // a database while others are connected to it.
    pool_.Close();
    FreshDatabaseTest::TearDown();
  }

  // Takes text with several statements, such as kFixture, and runs it on a single connection.
  Status Script(std::string_view sql) {
    CVN_ASSIGN_OR_RETURN(Conn c, pool_.Acquire(Context()));
    return c.ExecScript(Context(), sql);
  }

  // A failed query is recorded and gives -1, which count(*) can't return, so the caller's
  // comparison fails as well instead of passing by chance. The statement must return a non-NULL
  // bigint in its first column, as count(*) does.
  std::int64_t Count(std::string_view sql) {
    auto row = pool_.QueryRow(Context(), sql);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? row->Get<std::int64_t>(0).value() : -1;
  }

  Pool pool_;
};

// The cases below clash with or refer to these rows by name: modules m1 and m2, version 1.0.0,
// job1, the owner hash of 64 a's and the idempotency key. Exactly one token may be inserted,
// because `(SELECT id FROM api_tokens)` fails as a scalar subquery when it finds two rows. The
// suggestion hangs on the lowest version id, which is m1's 1.0.0 because that row is inserted
// first; the delete test relies on this.
constexpr std::string_view kFixture = R"sql(
INSERT INTO modules (name, endpoint) VALUES ('m1', 'https://example.invalid/m1.git'),
                                            ('m2', 'https://example.invalid/m2.git');
INSERT INTO module_versions (module_id, version, ref, min_godot_major, min_godot_minor)
  VALUES ((SELECT id FROM modules WHERE name = 'm1'), '1.0.0', 'v1.0.0', 4, 0),
         ((SELECT id FROM modules WHERE name = 'm2'), '2.0.0', 'v2.0.0', 4, 0);
INSERT INTO module_version_suggestions (module_version_id, min_godot_major, min_godot_minor,
                                        confidence, source, location, excerpt)
  VALUES ((SELECT min(id) FROM module_versions), 4, 1, 'weak', 'readme', 'README.md:1', '4.1+');
INSERT INTO godot_versions (name, ref, major, minor) VALUES ('4.2', '4.2-stable', 4, 2);
INSERT INTO api_tokens (name, token_hash) VALUES ('t', '\x00');
INSERT INTO jobs (id, spec, cache_key, status, created_at, token_id)
  VALUES ('job1', '{}', 'k', 'queued', now(), (SELECT id FROM api_tokens));
INSERT INTO public_log_events (job_id, sequence, attempt, kind) VALUES ('job1', 1, 1, 'preparing');
INSERT INTO anonymous_submissions (job_id, owner_hash, ip, idempotency_key, request_hash)
  VALUES ('job1', repeat('a', 64), '192.0.2.1', 'key-0123456789abcdef', 'h');
)sql";

// Inserts one module version of m1 with the given column list and values.
std::string Version(std::string_view columns, std::string_view values) {
  // Both arguments are pasted in as SQL, so text values bring their own quotes and the two lists
  // must match in length. Version("min_godot_major", "4") ends in `'x', 'x', 4)`. The label 'x' is
  // not in the fixture, so it does not run into the unique key on module and version. At least one
  // column is needed because a comma precedes the list, which is why the case without bounds
  // spells out its own INSERT.
  return "INSERT INTO module_versions (module_id, version, ref, " + std::string(columns) +
         ") VALUES ((SELECT id FROM modules WHERE name = 'm1'), 'x', 'x', " + std::string(values) +
         ")";
}

// Inserts a suggestion for the lowest version id. Its source 's' and location 'l' differ from the
// fixture's, so the uniqueness of a finding does not get in the way and only the bounds passed in
// are tested.
std::string Suggestion(std::string_view columns, std::string_view values) {
  return "INSERT INTO module_version_suggestions (module_version_id, confidence, source, "
         "location, excerpt, " +
         std::string(columns) +
         ") VALUES ((SELECT min(id) FROM module_versions), 'strong', 's', "
         "'l', 'e', " +
         std::string(values) + ")";
}

// Inserts an execution attempt of job1. The caller must pass the attempt number among the columns,
// and the deadline of one hour stays well within the three-hour limit, so a refusal comes from the
// columns under test.
std::string Attempt(std::string_view columns, std::string_view values) {
  return "INSERT INTO execution_attempts (job_id, plan, deadline, " + std::string(columns) +
         ") VALUES ('job1', '{}', clock_timestamp() + interval '1 hour', " + std::string(values) +
         ")";
}

TEST_F(SchemaPgTest, ConstraintsRefuseWhatTheyMust) {
  // The fixture is committed outside the transactions of the cases, so it outlasts each rollback
  // and every case starts from the same rows.
  ASSERT_TRUE(Script(kFixture));
  struct Case {
    std::string name;
    std::string sql;
    // Many of these names are the ones PostgreSQL generates. Unnamed table checks are numbered, as
    // in execution_attempts_check, _check1 and _check2, so adding or moving such a check in a
    // migration can shift the names expected here. Long names are cut to 63 bytes, which is why
    // one of them contains `locatio`.
    std::string refused_by;  // constraint or index name; "" means accepted
  };
  // It has the length and lower case an owner hash needs but differs from the fixture's 64 a's, so
  // it does not collide with the existing submission. Passed through upper() it breaks the case
  // rule alone.
  const std::string hash64 = "repeat('b', 64)";
  // Limits are tried from both sides: a module name of 64 characters passes and one of 65 is
  // refused, and idempotency keys of 15 and 129 are refused while 16 passes. The server reports
  // only one violated constraint, so a refused statement should break a single rule. That is why
  // the 'lost' outcome comes with finished_at: without it, the rule that an outcome needs a finish
  // would be broken too.
  const std::vector<Case> cases = {
      {"module name starting with a digit",
       "INSERT INTO modules (name, endpoint) VALUES ('1abc', 'e')", "modules_name_check"},
      {"module name with upper case", "INSERT INTO modules (name, endpoint) VALUES ('Abc', 'e')",
       "modules_name_check"},
      {"module name too long",
       "INSERT INTO modules (name, endpoint) VALUES ('a' || repeat('b', 64), 'e')",
       "modules_name_check"},
      {"module name at the limit",
       "INSERT INTO modules (name, endpoint) VALUES ('a' || repeat('b', 63), 'e')", ""},
      {"duplicate module name", "INSERT INTO modules (name, endpoint) VALUES ('m1', 'e')",
       "modules_name_key"},
      {"floor without minor", Version("min_godot_major", "4"), "module_versions_minimum_paired"},
      {"ceiling without floor", Version("max_godot_major", "3"), ""},
      {"no bounds at all (needs review)",
       "INSERT INTO module_versions (module_id, version, ref) VALUES ((SELECT id FROM modules "
       "WHERE name = 'm1'), 'y', 'r')",
       ""},
      {"ceiling below floor",
       Version("min_godot_major, min_godot_minor, max_godot_major, max_godot_minor", "4, 2, 4, 1"),
       "module_versions_bounds_ordered"},
      {"ceiling major below floor",
       Version("min_godot_major, min_godot_minor, max_godot_major", "4, 2, 3"),
       "module_versions_bounds_ordered"},
      {"ceiling major equal to floor",
       Version("min_godot_major, min_godot_minor, max_godot_major", "4, 2, 4"), ""},
      {"ceiling minor without major", Version("max_godot_minor", "1"),
       "module_versions_maximum_shaped"},
      {"empty platforms", Version("platforms", "'{}'"), "module_versions_targets_non_empty"},
      {"empty arches", Version("arches", "'{}'"), "module_versions_targets_non_empty"},
      {"empty runtimes", Version("runtimes", "'{}'"), "module_versions_targets_non_empty"},
      {"unknown arch", Version("arches", "'{amd64}'"), "module_versions_targets_known"},
      {"universal is not stored", Version("arches", "'{x86_64,universal}'"),
       "module_versions_targets_known"},
      {"unknown platform", Version("platforms", "'{android}'"), "module_versions_targets_known"},
      {"unknown runtime", Version("runtimes", "'{dotnet}'"), "module_versions_targets_known"},
      {"known targets",
       Version("platforms, arches, runtimes", "'{linuxbsd,macos}', '{arm64}', '{mono}'"), ""},
      {"valid label without patch", Version("sv_valid, sv_major, sv_minor", "TRUE, 1, 2"),
       "module_versions_semver_complete"},
      {"not a version, no parts", Version("sv_valid", "FALSE"), ""},
      {"duplicate version label",
       "INSERT INTO module_versions (module_id, version, ref) VALUES ((SELECT id FROM modules "
       "WHERE name = 'm1'), '1.0.0', 'r')",
       "module_versions_module_id_version_key"},
      {"suggestion without bounds", Suggestion("min_godot_major", "NULL"),
       "module_version_suggestions_not_empty"},
      {"suggestion floor unpaired", Suggestion("min_godot_major", "4"),
       "module_version_suggestions_minimum_paired"},
      {"suggestion ceiling minor alone", Suggestion("max_godot_major, max_godot_minor", "NULL, 1"),
       "module_version_suggestions_maximum_shaped"},
      {"suggestion ceiling below floor",
       Suggestion("min_godot_major, min_godot_minor, max_godot_major, max_godot_minor",
                  "4, 2, 4, 1"),
       "module_version_suggestions_bounds_ordered"},
      {"suggestion ceiling only", Suggestion("max_godot_major", "4"), ""},
      {"suggestion confidence",
       "INSERT INTO module_version_suggestions (module_version_id, min_godot_major, "
       "min_godot_minor, confidence, source, location, excerpt) VALUES ((SELECT min(id) FROM "
       "module_versions), 4, 0, 'maybe', 's', 'l', 'e')",
       "module_version_suggestions_confidence_check"},
      {"duplicate finding",
       "INSERT INTO module_version_suggestions (module_version_id, min_godot_major, "
       "min_godot_minor, confidence, source, location, excerpt) VALUES ((SELECT min(id) FROM "
       "module_versions), 4, 0, 'strong', 'readme', 'README.md:1', 'other')",
       "module_version_suggestions_module_version_id_source_locatio_key"},
      {"duplicate engine name",
       "INSERT INTO godot_versions (name, ref, major, minor) VALUES ('4.2', 'other', 4, 2)",
       "godot_versions_name_key"},
      {"duplicate engine ref",
       "INSERT INTO godot_versions (name, ref, major, minor) VALUES ('other', '4.2-stable', 4, 2)",
       "godot_versions_ref_repo_key"},
      {"same ref from another repo",
       "INSERT INTO godot_versions (name, ref, repo, major, minor) VALUES ('fork', '4.2-stable', "
       "'https://example.invalid/fork.git', 4, 2)",
       ""},
      {"pin origin",
       "INSERT INTO godot_module_compat (godot_major, godot_minor, module_id, module_version_id, "
       "origin) VALUES (4, 2, (SELECT id FROM modules WHERE name = 'm1'), (SELECT min(id) FROM "
       "module_versions), 'robot')",
       "godot_module_compat_origin_check"},
      {"duplicate token digest", "INSERT INTO api_tokens (name, token_hash) VALUES ('u', '\\x00')",
       "api_tokens_token_hash_key"},
      {"job owner in upper case",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at, owner_hash) VALUES ('j2', '{}', "
       "'k', 'queued', now(), upper(" +
           hash64 + "))",
       "jobs_owner_hash_format"},
      {"job owner too short",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at, owner_hash) VALUES ('j2', '{}', "
       "'k', 'queued', now(), 'abc')",
       "jobs_owner_hash_format"},
      {"job with any status",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at, owner_hash) VALUES ('j2', '{}', "
       "'k', 'anything', now(), " +
           hash64 + ")",
       ""},
      {"snapshot not an object",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at, catalog_snapshot) VALUES ('j2', "
       "'{}', 'k', 'queued', now(), '[]')",
       "jobs_catalog_snapshot_check"},
      {"pins not an object",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at, source_pins) VALUES ('j2', "
       "'{}', 'k', 'queued', now(), '\"x\"')",
       "jobs_source_pins_check"},
      {"event sequence 0", "INSERT INTO public_log_events VALUES ('job1', 0, 1, 'compiling')",
       "public_log_events_sequence_check"},
      {"event attempt 0", "INSERT INTO public_log_events VALUES ('job1', 2, 0, 'compiling')",
       "public_log_events_attempt_check"},
      {"event kind", "INSERT INTO public_log_events VALUES ('job1', 2, 1, 'linking')",
       "public_log_events_kind_check"},
      {"second event of a kind", "INSERT INTO public_log_events VALUES ('job1', 2, 1, 'preparing')",
       "public_log_events_job_id_attempt_kind_key"},
      {"same kind, next attempt",
       "INSERT INTO public_log_events VALUES ('job1', 2, 2, 'preparing')", ""},
      {"duplicate event sequence",
       "INSERT INTO public_log_events VALUES ('job1', 1, 1, 'compiling')",
       "public_log_events_pkey"},
      {"submission owner",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at) VALUES ('j2', '{}', 'k', "
       "'queued', now()); INSERT INTO anonymous_submissions (job_id, owner_hash, ip, "
       "idempotency_key, request_hash) VALUES ('j2', 'xyz', '192.0.2.1', 'key-0123456789abcdef', "
       "'h')",
       "anonymous_submissions_owner_hash_check"},
      {"idempotency key too short",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at) VALUES ('j2', '{}', 'k', "
       "'queued', now()); INSERT INTO anonymous_submissions (job_id, owner_hash, ip, "
       "idempotency_key, request_hash) VALUES ('j2', " +
           hash64 + ", '192.0.2.1', repeat('k', 15), 'h')",
       "anonymous_submissions_idempotency_key_check"},
      {"idempotency key too long",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at) VALUES ('j2', '{}', 'k', "
       "'queued', now()); INSERT INTO anonymous_submissions (job_id, owner_hash, ip, "
       "idempotency_key, request_hash) VALUES ('j2', " +
           hash64 + ", '192.0.2.1', repeat('k', 129), 'h')",
       "anonymous_submissions_idempotency_key_check"},
      {"idempotency key is only a length",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at) VALUES ('j2', '{}', 'k', "
       "'queued', now()); INSERT INTO anonymous_submissions (job_id, owner_hash, ip, "
       "idempotency_key, request_hash) VALUES ('j2', " +
           hash64 + ", '192.0.2.1', repeat('.', 16), 'h')",
       ""},
      {"same owner and key",
       "INSERT INTO jobs (id, spec, cache_key, status, created_at) VALUES ('j2', '{}', 'k', "
       "'queued', now()); INSERT INTO anonymous_submissions (job_id, owner_hash, ip, "
       "idempotency_key, request_hash) VALUES ('j2', repeat('a', 64), '192.0.2.9', "
       "'key-0123456789abcdef', 'h')",
       "anonymous_submissions_owner_hash_idempotency_key_key"},
      {"strike reason",
       "INSERT INTO abuse_strikes (ip, banned_until, reason) VALUES ('192.0.2.1', now(), 'spam')",
       "abuse_strikes_reason_check"},
      {"audit action",
       "INSERT INTO abuse_audit (ip, actor, action) VALUES ('192.0.2.1', 'admin', 'ban')",
       "abuse_audit_action_check"},
      {"attempt 3", Attempt("attempt", "3"), "execution_attempts_attempt_check"},
      {"plan not an object",
       "INSERT INTO execution_attempts (job_id, attempt, plan, deadline) VALUES ('job1', 1, '[]', "
       "clock_timestamp() + interval '1 hour')",
       "execution_attempts_plan_check"},
      {"phase", Attempt("attempt, phase", "1, 'link'"), "execution_attempts_phase_check"},
      {"resources not an object", Attempt("attempt, resources", "1, '1'"),
       "execution_attempts_resources_check"},
      {"outcome", Attempt("attempt, outcome, finished_at", "1, 'lost', now()"),
       "execution_attempts_outcome_check"},
      {"deadline past three hours",
       "INSERT INTO execution_attempts (job_id, attempt, plan, deadline) VALUES ('job1', 1, '{}', "
       "clock_timestamp() + interval '4 hours')",
       "execution_attempts_check"},
      {"lease without generation", Attempt("attempt, lease_until", "1, now()"),
       "execution_attempts_check1"},
      {"outcome without finish", Attempt("attempt, outcome", "1, 'failed'"),
       "execution_attempts_check2"},
      {"cleaned without outcome", Attempt("attempt, cleaned_at", "1, now()"),
       "execution_attempts_check3"},
      {"two unfinished attempts", Attempt("attempt", "1") + "; " + Attempt("attempt", "2"),
       "execution_one_unfinished"},
      {"slot 3", "INSERT INTO execution_slots (slot) VALUES (3)", "execution_slots_slot_check"},
      {"slot job without attempt",
       Attempt("attempt", "1") + "; UPDATE execution_slots SET job_id = 'job1' WHERE slot = 1",
       "execution_slots_check"},
      {"slot of a missing attempt",
       "UPDATE execution_slots SET job_id = 'job1', attempt = 2 WHERE slot = 1",
       "execution_slots_job_id_attempt_fkey"},
      {"one attempt in two slots",
       Attempt("attempt", "1") + "; UPDATE execution_slots SET job_id = 'job1', attempt = 1",
       "execution_slots_job_id_attempt_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own transaction, so rows it manages to insert are gone before the next
    // one. Many cases insert a job named 'j2' and would otherwise collide on its id.
    auto tx = pool_.Begin(Context());
    ASSERT_TRUE(tx);
    // A case may hold several statements, where the earlier ones prepare the ground: the first of
    // two unfinished attempts is accepted and the second refused. Only constraints checked at the
    // statement show up here. One deferred to commit would go unnoticed, because the transaction
    // is never committed.
    Status st = tx->ExecScript(Context(), c.sql);
    // The rollback comes before the checks because they may leave the loop body early. The outcome
    // of the statement is already held in st.
    IgnoreError(tx->Rollback(Context()),
                "the case checks the statement; the transaction only keeps it from lasting");
    // Accepted cases guard against a constraint that is too strict. They have no error to look
    // into, so the checks below are skipped.
    if (c.refused_by.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << "accepted: " << c.sql;
    // The error is not a PgError when it did not come from the server, so the pointer is checked
    // before it is used.
    const PgError* pe = As<PgError>(st.error());
    ASSERT_NE(pe, nullptr) << st.error().Text();
    // The name has to match because a mere failure proves little: a misspelt column or an
    // unrelated constraint would refuse the statement too.
    EXPECT_EQ(pe->ConstraintName, c.refused_by) << st.error().Text();
    // SQLSTATE class 23 covers integrity violations, such as 23505 for a duplicate key, 23503 for
    // a foreign key and 23514 for a check.
    EXPECT_TRUE(pe->Code.starts_with("23")) << st.error().Text();
  }
}

// The steps build on each other and each one is committed by itself, so their order matters: the
// token must go while job1 and the audit row still exist, and job1 goes last.
TEST_F(SchemaPgTest, DeletesCascadeOrAreRefusedAsDesigned) {
  ASSERT_TRUE(Script(kFixture));
  // The two requirements cross: m2's version 2.0.0 requires m1, and m1's version 1.0.0 requires
  // m2. The first one blocks deleting m1, while the second belongs to m1 and should vanish with
  // it. The compatibility pin also points at m1's version, so one delete exercises several
  // dependent tables.
  ASSERT_TRUE(Script(R"sql(
    INSERT INTO module_version_requires (module_version_id, requires_module_id)
      VALUES ((SELECT id FROM module_versions WHERE version = '2.0.0'),
              (SELECT id FROM modules WHERE name = 'm1')),
             ((SELECT id FROM module_versions WHERE version = '1.0.0'),
              (SELECT id FROM modules WHERE name = 'm2'));
    INSERT INTO godot_module_compat (godot_major, godot_minor, module_id, module_version_id, origin)
      VALUES (4, 2, (SELECT id FROM modules WHERE name = 'm1'),
              (SELECT id FROM module_versions WHERE version = '1.0.0'), 'admin');
    INSERT INTO audit_log (token_id, token_name, action) VALUES ((SELECT id FROM api_tokens), 't', 'create');
  )sql"));

  // m1 is required by a version of m2: refused.
  auto refused = pool_.Exec(Context(), "DELETE FROM modules WHERE name = 'm1'");
  // The refused DELETE changes nothing, so the rows are all still there for the next steps.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrForeignKeyViolation)) << refused.error().Text();

  // m2 is required by nobody: its versions go, and with them their own requirements.
  ASSERT_TRUE(pool_.Exec(Context(),
                         "DELETE FROM module_version_requires WHERE requires_module_id = "
                         "(SELECT id FROM modules WHERE name = 'm1')"));
  // With the requirement on m1 removed, nothing holds m1 back. Its own requirement on m2 is no
  // obstacle, since that row hangs on m1's version.
  ASSERT_TRUE(pool_.Exec(Context(), "DELETE FROM modules WHERE name = 'm1'"));
  // The count is limited to 1.0.0 because m2's version 2.0.0 is still in the table.
  EXPECT_EQ(Count("SELECT count(*) FROM module_versions WHERE version = '1.0.0'"), 0);
  // One of the two requirements was deleted by hand above, so zero shows that the other went with
  // m1's version.
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_requires"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM godot_module_compat"), 0);
  // The fixture's only suggestion belongs to version 1.0.0, so the whole table must be empty now.
  EXPECT_EQ(Count("SELECT count(*) FROM module_version_suggestions"), 0);

  // Deleting a token keeps its jobs and audit rows, unlinked.
  ASSERT_TRUE(pool_.Exec(Context(), "DELETE FROM api_tokens"));
  // Filtering on the id as well as on NULL proves both that the job survived and that its link was
  // cleared.
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE id = 'job1' AND token_id IS NULL"), 1);
  // The token's name is stored in the audit row itself, so the entry still tells who acted once
  // the link is NULL.
  EXPECT_EQ(Count("SELECT count(*) FROM audit_log WHERE token_id IS NULL AND token_name = 't'"), 1);

  // A job with an execution attempt cannot go; without one, its events and admission go too.
  ASSERT_TRUE(pool_.Exec(Context(), Attempt("attempt", "1")));
  // Job1 has both an attempt and dependent log and submission rows here. The attempt alone must be
  // enough to refuse the delete.
  auto job_refused = pool_.Exec(Context(), "DELETE FROM jobs WHERE id = 'job1'");
  ASSERT_FALSE(job_refused);
  EXPECT_TRUE(Is(job_refused.error(), ErrForeignKeyViolation));
  // Removing the attempt takes away the one obstacle, so the same DELETE must now succeed.
  ASSERT_TRUE(pool_.Exec(Context(), "DELETE FROM execution_attempts"));
  ASSERT_TRUE(pool_.Exec(Context(), "DELETE FROM jobs WHERE id = 'job1'"));
  // This table and anonymous_submissions held just job1's row from the fixture, so counting the
  // whole table is enough.
  EXPECT_EQ(Count("SELECT count(*) FROM public_log_events"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM anonymous_submissions"), 0);
}

// The schema as the catalog describes it: columns, constraints, indexes, sequences and the rows
// the migrations insert. Set CVN_UPDATE_SCHEMA_GOLDEN=1 to rewrite the file after a reviewed
// change.
TEST_F(SchemaPgTest, TheSchemaMatchesItsDescription) {
  std::ostringstream dump;
  // ASSERT_TRUE returns from the lambda only, so after a failed query the test goes on with the
  // next section, but the failure stays recorded.
  auto section = [&](std::string_view title, std::string_view sql) {
    dump << "## " << title << "\n";
    auto rows = pool_.Query(Context(), sql);
    ASSERT_TRUE(rows) << rows.error().Text();
    for (const Row& r : *rows) {
      for (int i = 0; i < r.Columns(); ++i) {
        if (i > 0) dump << " | ";
        // Raw gives an empty string for NULL, so NULL is written out as a word. Otherwise a column
        // without a default would look the same as one whose text is empty.
        dump << (r.IsNull(i) ? "NULL" : std::string(r.Raw(i)));
      }
      dump << "\n";
    }
  };
  // Each query is ordered, because rows come back in no fixed order otherwise and the same schema
  // could fail the comparison. Columns are listed by position, so moving one within a table counts
  // as a change. For arrays data_type says only ARRAY, so udt_name is used to show the element
  // type, for example _text.
  section("columns",
          "SELECT table_name, column_name, CASE WHEN data_type = 'ARRAY' THEN udt_name "
          "ELSE data_type END, is_nullable, column_default FROM information_schema.columns "
          "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position");
  // The cast to regclass prints the table's name. The bare oid would differ from one database to
  // the next and could not be kept in a file.
  section("constraints",
          "SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint "
          "WHERE connamespace = 'public'::regnamespace ORDER BY 1, 2");
  // A unique index made by CREATE UNIQUE INDEX has no entry in pg_constraint, so this section is
  // where it shows, along with the condition of a partial index.
  section("indexes",
          "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' "
          "ORDER BY tablename, indexname");
  section("sequences",
          "SELECT sequence_name FROM information_schema.sequences "
          "WHERE sequence_schema = 'public' ORDER BY 1");
  // These are rows rather than structure: the slots have to exist after migrating, because the
  // cases above update them and do not insert them. A slot without a job prints as `1 | NULL |
  // NULL`.
  section("execution_slots", "SELECT slot, job_id, attempt FROM execution_slots ORDER BY slot");

  std::string path = std::string(CVN_TESTDATA_DIR) + "/schema.txt";
  const char* update = std::getenv("CVN_UPDATE_SCHEMA_GOLDEN");
  // The null check must come first, since building a std::string from a null pointer is undefined.
  // Only the exact value 1 rewrites the file.
  if (update != nullptr && std::string(update) == "1") {
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before it is read back below. In such a run the comparison is made against the text
    // just written, so it tells nothing about earlier changes to the schema.
    std::ofstream(path) << dump.str();
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::stringstream want;
  want << in.rdbuf();
  // The whole text is compared, including the newline after the last row, so a hand-edited file
  // must keep that newline.
  EXPECT_EQ(dump.str(), want.str());
}

}  // namespace
}  // namespace cvn::store
