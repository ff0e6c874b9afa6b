/*
 * Checks the parser through three bound variables: which argument forms set them, which inputs
 * fail with which exact message, and how the usage text is laid out. Each case starts from a fresh
 * Flags and a new FlagSet, because Parse writes through the bound pointers and values would
 * otherwise carry over from one case to the next.
 */
#include "cmd/cvn-server/flags.h"

#include <gtest/gtest.h>

namespace cvn::cmd {
namespace {

struct Flags {
  std::string config = "configs/config.yaml";
  std::string addr;
  bool version = false;
};

// The returned set holds pointers into `*f`, so `f` must outlive every Parse call on it.
FlagSet Make(Flags* f) {
  FlagSet set("cvn-server");
  set.String("config", &f->config, "path to the config file");
  set.String("addr", &f->addr, "listen address (overrides config)");
  set.Bool("version", &f->version, "print version and exit");
  return set;
}

TEST(FlagSetTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    bool version;
    std::vector<std::string> rest;
  };
  // The rows pin what ends up in `rest`: "--" is dropped, while "x" or a lone "-" is kept along
  // with everything after it, so a later "-version" stays unset.
  for (const Case& c : {
           Case{{"-addr=:1"}, ":1", false, {}},
           Case{{"--addr", ":2", "-version"}, ":2", true, {}},
           Case{{"-addr", "", "--version=false"}, "", false, {}},
           Case{{"-addr=", "x", "-version"}, "", false, {"x", "-version"}},
           Case{{"-version", "--", "-addr=:3"}, "", true, {"-addr=:3"}},
           Case{{"-addr", "-version"}, "-version", false, {}},
           Case{{"-", "-version"}, "", false, {"-", "-version"}},
       }) {
    SCOPED_TRACE(c.args[0]);
    Flags f;
    FlagSet set = Make(&f);
    auto r = set.Parse(c.args);
    // A wrong outcome ends the whole test here, since the values checked below mean little without
    // a successful parse.
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.message;
    EXPECT_EQ(f.addr, c.addr);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(r.rest, c.rest);
  }
}

TEST(FlagSetTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  };
  for (const Case& c : {
           Case{{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
           Case{{"---addr"}, FlagSet::Outcome::kError, "bad flag syntax: ---addr"},
           Case{{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x"},
           Case{{"-config"}, FlagSet::Outcome::kError, "flag needs an argument: -config"},
           Case{{"-version=yes"}, FlagSet::Outcome::kError,
                "invalid boolean value \"yes\" for -version: parse error"},
           Case{{"-h"}, FlagSet::Outcome::kHelp, ""},
           Case{{"--help"}, FlagSet::Outcome::kHelp, ""},
       }) {
    SCOPED_TRACE(c.args[0]);
    Flags f;
    FlagSet set = Make(&f);
    auto r = set.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(FlagSetTest, Usage) {
  Flags f;
  // `addr` is registered second but listed first because entries are sorted, and only `config` has
  // a default worth printing.
  EXPECT_EQ(Make(&f).Usage(),
            "Usage of cvn-server:\n"
            "  -addr string\n    \tlisten address (overrides config)\n"
            "  -config string\n    \tpath to the config file (default \"configs/config.yaml\")\n"
            "  -version\n    \tprint version and exit\n");
}

}  // namespace
}  // namespace cvn::cmd
