// The check of a FADS tree from outside: trees the FADS operations could have built pass, and
// each kind of tree they could not build is refused with a message that says where. The trees
// are read from portable text by the host, as an import reads them; the faults the reader itself
// refuses (a list whose count does not match) are made by changing a tree after reading it.
#include "fads/fads_validate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "component/frame.h"
#include "component/layouts.h"
#include "component/seccutil.h"
#include "tests/fixture.h"

namespace qx7sec::testing {
namespace {

constexpr FrameOptions kValidation{"TestValidation", "TESTUNIT.c", Gate::kTake, StateTest::kSkip};

// One table "salaries" with its own ACL (a grant and a deny for Clerk), a column default ACL, the
// column "amount" that uses it and the column "id" with its own ACL; and a table default ACL.
const std::string kFull =
    "QXP1;d;R4:1,2,3,3,1;R1:1,,0,0,0,0,0,0,0;R5:0,0,4,5,6,7,8,2,3;S:salaries;R1:1,,0,9,9,1,a,a,1;"
    "R1:1,,1,0,0,0,0,0,0;R6:0,8,b,0,2;R6:7,0,c,d,3;R2:0,0,48,1,1,Clerk;R2:0,0,48,2,2,Clerk;S:amount;S:id;"
    "R1:1,,7f,0,0,0,0,0,0;";

// A FADS of one table named `name` with the ACL state `kind` and no ACL.
std::string OneTable(const std::string& name, const std::string& kind = "1") {
  return "QXP1;3;R4:1,0,2,2,1;R5:0,0,3,0,0,0,0,0," + kind + ";S:" + name + ";";
}
// One table with one column named `column` in the ACL state `kind`, without ACLs.
std::string OneColumn(const std::string& column, const std::string& kind = "1") {
  return "QXP1;5;R4:1,0,2,2,1;R5:0,0,3,0,0,4,4,1,1;S:t;R6:0,0,5,0," + kind + ";S:" + column + ";";
}
// One table whose own ACL holds the grants `grants` and denials `denials` (R2 records, each
// "mask,type,role"), with the default role access mask `mask`.
std::string TableACL(const std::vector<std::string>& grants, const std::vector<std::string>& denials,
                     const std::string& mask = "0") {
  const size_t first_grant = 5;
  const size_t first_deny = first_grant + grants.size();
  auto hex = [](size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  auto list = [&](size_t first, size_t count) {
    return count == 0 ? std::string("0,0,0") : hex(first) + "," + hex(first + count - 1) + "," + hex(count);
  };
  std::string text = "QXP1;" + hex(4 + grants.size() + denials.size()) +
                     ";R4:1,0,2,2,1;R5:0,0,3,4,0,0,0,0,3;S:t;R1:1,," + mask + "," +
                     list(first_grant, grants.size()) + "," + list(first_deny, denials.size()) + ";";
  auto nodes = [&](const std::vector<std::string>& entries, size_t first) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string prev = i == 0 ? "0" : hex(first + i - 1);
      const std::string next = i + 1 == entries.size() ? "0" : hex(first + i + 1);
      text += "R2:" + prev + "," + next + ",48," + entries[i] + ";";
    }
  };
  nodes(grants, first_grant);
  nodes(denials, first_deny);
  return text;
}

class FADSValidateTest : public LinkedComponentTest {
 protected:
  void SetUp() override {
    LinkedComponentTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SecIntHeapOpen(thread_block(), process_block(), "FADSValidateTest", &heap_), 0);
  }
  void TearDown() override {
    SecIntHeapClose(thread_block(), process_block(), "FADSValidateTest", &heap_);
    LinkedComponentTest::TearDown();
  }

  // The tree of the FADS text `text`, as the host rebuilds it; null (and a failure) when the
  // reader refuses it.
  FADSContents* Read(const std::string& text) {
    const std::string whole = "FADS1.0 " + text;
    void* root = nullptr;
    char id[9] = {};
    EXPECT_EQ(SecIntPortStringToStruct(thread_block(), process_block(), "FADSValidateTest", heap_,
                                       whole.data(), static_cast<uint32_t>(whole.size()), &root, id),
              0)
        << text;
    return static_cast<FADSContents*>(root);
  }

  // Validates `contents` in a frame of its own; its code, and the message in `message`.
  int16_t Validate(const FADSContents& contents, std::string* message) {
    host().ClearReports();
    host().SetTraceFlags(SEC_TRACE_EXIT);  // so that a success is reported too
    const SEC_RC rc = RunPublic(kValidation, [&](Frame& f) { return ValidateFADSTree(f, contents); });
    host().SetTraceFlags(0);
    const auto reports = host().Reports();
    *message = reports.empty() ? "(no report)" : reports.back().message;
    return static_cast<int16_t>(rc);
  }

  QX7Heap heap_ = nullptr;
};

TEST_F(FADSValidateTest, TreesTheOperationsCanBuildPass) {
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"an empty FADS", "QXP1;1;R4:1,0,0,0,0;"},
      {"every kind of ACL", kFull},
      {"a table that uses a default that is not there", OneTable("t", "2")},
      {"names at their limits", OneTable(std::string(209, 'a'))},
      {"a column name at its limit", OneColumn(std::string(129, 'c'), "1")},
      {"a column that uses a default that is not there", OneColumn("c", "2")},
      {"tables whose names differ in case",
       "QXP1;5;R4:1,0,2,3,2;R5:0,3,4,0,0,0,0,0,1;R5:2,0,5,0,0,0,0,0,1;S:T;S:t;"},
      {"one column name in two tables",
       "QXP1;9;R4:1,0,2,3,2;R5:0,3,4,0,0,6,6,1,1;R5:2,0,5,0,0,7,7,1,1;S:t;S:u;R6:0,0,8,0,1;R6:0,0,9,0,1;S:c;"
       "S:c;"},
      {"a role in both lists, a role of 30 characters, every right",
       TableACL({"7f,1,Clerk", "1,1," + std::string(30, 'r')}, {"2,2,Clerk"}, "7f")},
      {"roles that differ in case", TableACL({"1,1,Clerk", "1,1,clerk"}, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FADSContents* tree = Read(c.text);
    ASSERT_NE(tree, nullptr);
    std::string message;
    EXPECT_EQ(Validate(*tree, &message), 0) << message;
  }
}

TEST_F(FADSValidateTest, TreesTheOperationsCannotBuildAreRefusedSayingWhere) {
  struct Case {
    const char* label;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"table state 0", OneTable("t", "0"), "Table 1: ACL state 0 invalid"},
      {"table state 4", OneTable("t", "4"), "Table 1: ACL state 4 invalid"},
      {"own ACL without a body", OneTable("t", "3"), "Table 1: own ACL missing"},
      {"a body in state none", "QXP1;4;R4:1,0,2,2,1;R5:0,0,3,4,0,0,0,0,1;S:t;R1:1,,0,0,0,0,0,0,0;",
       "Table 1: ACL held in ACL state 1"},
      {"an empty table name", OneTable(""), "Table 1: name not specified"},
      {"no table name", "QXP1;2;R4:1,0,2,2,1;R5:0,0,0,0,0,0,0,0,1;", "Table 1: name not specified"},
      {"a table name too long", OneTable(std::string(210, 'a')), "Table 1: name longer than 209 characters"},
      {"two tables of one name",
       "QXP1;7;R4:1,0,2,4,3;R5:0,3,5,0,0,0,0,0,1;R5:2,4,6,0,0,0,0,0,1;R5:3,0,7,0,0,0,0,0,1;S:t;S:u;S:t;",
       "Tables 1 and 3 have the same name"},
      {"column state 9", OneColumn("c", "9"), "Table 1 column 1: ACL state 9 invalid"},
      {"an empty column name", OneColumn(""), "Table 1 column 1: name not specified"},
      {"a column name too long", OneColumn(std::string(130, 'c')),
       "Table 1 column 1: name longer than 129 characters"},
      {"a column body in state default",
       "QXP1;6;R4:1,0,2,2,1;R5:0,0,3,0,0,4,4,1,1;S:t;R6:0,0,5,6,2;S:c;R1:1,,0,0,0,0,0,0,0;",
       "Table 1 column 1: ACL held in ACL state 2"},
      {"two columns of one name",
       "QXP1;7;R4:1,0,2,2,1;R5:0,0,3,0,0,4,5,2,1;S:t;R6:0,5,6,0,1;R6:4,0,7,0,1;S:c;S:c;",
       "Table 1: columns 1 and 2 have the same name"},
      {"an entry type 3", TableACL({"1,3,Clerk"}, {}), "Table 1 ACL: grant 1: type 3 is not a grant"},
      {"a deny among the grants", TableACL({"1,1,Boss", "1,2,Clerk"}, {}),
       "Table 1 ACL: grant 2: type 2 is not a grant"},
      {"a grant among the denials", TableACL({}, {"1,1,Clerk"}), "Table 1 ACL: deny 1: type 1 is not a deny"},
      {"a mask over 127", TableACL({"80,1,Clerk"}, {}), "Table 1 ACL: grant 1: mask over 127"},
      {"a default role access mask over 127", TableACL({}, {}, "80"),
       "Table 1 ACL: default role access mask over 127"},
      {"an entry without a role", TableACL({}, {"1,2,"}), "Table 1 ACL: deny 1: role not specified"},
      {"two grants for one role", TableACL({"1,1,Clerk", "1,1,Boss", "2,1,Clerk"}, {}),
       "Table 1 ACL: grant entries 1 and 3 name the same role"},
      {"a table default ACL with a bad mask", "QXP1;2;R4:1,2,0,0,0;R1:1,,ff,0,0,0,0,0,0;",
       "Table default ACL: default role access mask over 127"},
      {"one body for two tables",
       "QXP1;6;R4:1,0,2,3,2;R5:0,3,4,5,0,0,0,0,3;R5:2,0,6,5,0,0,0,0,3;S:t;R1:1,,0,0,0,0,0,0,0;S:u;",
       "Table 2 ACL: also held as Table 1 ACL"},
      {"one body as column default and column ACL",
       "QXP1;6;R4:1,0,2,2,1;R5:0,0,3,0,4,5,5,1,1;S:t;R1:1,,0,0,0,0,0,0,0;R6:0,0,6,4,3;S:c;",
       "Table 1 column 1 ACL: also held as Table 1 column default ACL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FADSContents* tree = Read(c.text);
    ASSERT_NE(tree, nullptr);
    std::string message;
    EXPECT_EQ(Validate(*tree, &message), SECERR_INVALID_FORMAT);
    EXPECT_EQ(message, c.message);
    const auto reports = host().Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().outcome_class, SEC_CLASS_OWN);
  }
}

// Lists whose counts do not match their nodes never come from the reader, which refuses them;
// the check stands on its own all the same, and a list that loops ends its walk.
TEST_F(FADSValidateTest, ListsThatDoNotMatchTheirCountsAreRefused) {
  struct Case {
    const char* label;
    std::function<void(FADSContents&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"one table more counted", [](FADSContents& t) { ++t.tables.count; },
       "FADS: table count does not match its tables"},
      {"a table list that loops",
       [](FADSContents& t) {
         t.tables.first->next = t.tables.first;
         t.tables.count = 1000;
       },
       "FADS: table count does not match its tables"},
      {"a column list without its last", [](FADSContents& t) { t.tables.first->columns.last = nullptr; },
       "Table 1: column count does not match its columns"},
      {"a grant list counted empty", [](FADSContents& t) { t.tables.first->acl->grants.count = 0; },
       "Table 1 ACL: grant count does not match its entries"},
      {"a deny whose previous link is wrong",
       [](FADSContents& t) { t.tables.first->acl->denials.first->prev = t.tables.first->acl->grants.first; },
       "Table 1 ACL: deny count does not match its entries"},
      {"a role that fills its field",
       [](FADSContents& t) {
         for (char16_t& c : t.tables.first->acl->grants.first->entry.role) c = u'r';
       },
       "Table 1 ACL: grant 1: role longer than 30 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FADSContents* tree = Read(kFull);
    ASSERT_NE(tree, nullptr);
    c.change(*tree);
    std::string message;
    EXPECT_EQ(Validate(*tree, &message), SECERR_INVALID_FORMAT);
    EXPECT_EQ(message, c.message);
  }
}

}  // namespace
}  // namespace qx7sec::testing
