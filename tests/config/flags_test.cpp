#include "config/flags.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

struct Vars {
  std::string name;
  bool verbose = false;
  bool portmap = true;
  int64_t n = 20;
};

class FlagSetTest : public ::testing::Test {
 protected:
  FlagSetTest() : fs("test") {
    fs.stringVar(&v.name, "name", "dflt", "a name");
    fs.boolVar(&v.verbose, "verbose", false, "talk more");
    fs.boolVar(&v.portmap, "portmap", true, "map ports");
    fs.intVar(&v.n, "n", 20, "how many");
    fs.setOutput([this](std::string_view s) { printed += s; });
  }
  Vars v;
  FlagSet fs;
  std::string printed;
};

TEST_F(FlagSetTest, DefaultsApplyBeforeParsing) {
  EXPECT_EQ(v.name, "dflt");
  EXPECT_EQ(v.n, 20);
  ASSERT_TRUE(fs.parse({}));
  EXPECT_TRUE(fs.setNames().empty());
}

TEST_F(FlagSetTest, AcceptsOneOrTwoDashesWithEqualsOrNextWord) {
  ASSERT_TRUE(fs.parse({"-name=a", "--n", "5", "--verbose"}));
  EXPECT_EQ(v.name, "a");
  EXPECT_EQ(v.n, 5);
  EXPECT_TRUE(v.verbose);
  EXPECT_EQ(fs.setNames(), (std::vector<std::string>{"n", "name", "verbose"}));

  FlagSet other("x");
  std::string s;
  other.stringVar(&s, "s", "", "");
  ASSERT_TRUE(other.parse({"--s=with=equals"}));
  EXPECT_EQ(s, "with=equals");
}

TEST_F(FlagSetTest, BooleanTakesValueOnlyAfterEquals) {
  ASSERT_TRUE(fs.parse({"-portmap=false", "-verbose", "false", "--name", "x"}));
  EXPECT_FALSE(v.portmap);
  EXPECT_TRUE(v.verbose);
  // "false" is not a flag: parsing stops there and the rest is left alone.
  EXPECT_EQ(v.name, "dflt");
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"false", "--name", "x"}));
}

TEST_F(FlagSetTest, StopsAtFirstNonFlagAndAtDoubleDash) {
  ASSERT_TRUE(fs.parse({"-n", "3", "word", "-verbose"}));
  EXPECT_FALSE(v.verbose);
  EXPECT_EQ(fs.args(), (std::vector<std::string>{"word", "-verbose"}));

  FlagSet b("b");
  bool flag = false;
  b.boolVar(&flag, "x", false, "");
  ASSERT_TRUE(b.parse({"--", "-x"}));
  EXPECT_FALSE(flag);
  EXPECT_EQ(b.args(), (std::vector<std::string>{"-x"}));
  // A lone "-" is a word, not a flag.
  ASSERT_TRUE(b.parse({"-", "-x"}));
  EXPECT_FALSE(flag);
}

TEST_F(FlagSetTest, ErrorsAreReturnedWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-verbose=maybe"}, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"-n", "ten"}, "invalid value \"ten\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"---name=x"}, "bad flag syntax: ---name=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagSet f("t");
    std::string name;
    bool verbose = false;
    int64_t n = 0;
    f.stringVar(&name, "name", "", "");
    f.boolVar(&verbose, "verbose", false, "");
    f.intVar(&n, "n", 0, "");
    auto st = f.parse(c.args);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_FALSE(isHelpRequest(st.error()));
  }
}

TEST_F(FlagSetTest, HelpRequestListsTheFlags) {
  for (const char* h : {"-h", "--help", "-help"}) {
    printed.clear();
    auto st = fs.parse({"-n", "2", h, "-verbose"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(isHelpRequest(st.error()));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_NE(printed.find("Usage of ambrelnode test:"), std::string::npos);
    EXPECT_NE(printed.find("  -name string\n    \ta name (default \"dflt\")\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  -verbose\n    \ttalk more\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("  -n int\n    \thow many (default 20)\n"), std::string::npos) << printed;
  }
}

TEST_F(FlagSetTest, SetMarksTheFlagAndReportsTheValueError) {
  ASSERT_TRUE(fs.set("portmap", "0"));
  EXPECT_FALSE(v.portmap);
  EXPECT_TRUE(fs.isSet("portmap"));
  auto bad = fs.set("portmap", "nah");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse error");
  EXPECT_FALSE(fs.set("missing", "1"));
}

TEST(FlagSetDefine, RedefiningAFlagIsAProgrammingError) {
  FlagSet fs("t");
  std::string a, b;
  fs.stringVar(&a, "x", "", "");
  EXPECT_THROW(fs.stringVar(&b, "x", "", ""), std::logic_error);
}

}  // namespace
}  // namespace ambrel
