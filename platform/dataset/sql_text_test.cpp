// The framework's reading of SQL text: the one table of a statement and the
// index standing for its ORDER BY, a table of statements.

#include "platform/dataset/sql_text.h"

#include <gtest/gtest.h>

namespace dataset {
namespace {

// One statement and the name expected from it, empty where no single table can be told.
struct TTableCase {
  const char16_t* SQL;
  const char16_t* Table;
};

// The rows put FROM inside a literal and inside both kinds of comment to show that such text is
// not read as a keyword, and they cover lists, joins with and without an alias, and statements
// without a table.
TEST(SQLText, TheOneTableOfAStatement) {
  const TTableCase cases[] = {
      {u"SELECT * FROM Kunder", u"Kunder"},
      {u"select a, b from kunder k where a = 1", u"kunder"},
      {u"SELECT * FROM \"Mine kunder\" WHERE x = 'FROM Andet'", u"Mine kunder"},
      {u"SELECT * FROM [Kladde] ORDER BY Konto", u"Kladde"},
      {u"-- FROM Nej\nSELECT /* FROM Nej */ 1 FROM Ja", u"Ja"},
      {u"SELECT * FROM A, B", u""},
      {u"SELECT * FROM A JOIN B ON A.x = B.x", u""},
      {u"SELECT * FROM A a LEFT OUTER JOIN B ON a.x = B.x", u""},
      {u"INSERT INTO Log (Tekst) VALUES ('x')", u"Log"},
      {u"UPDATE Kunder SET Navn = 'y'", u"Kunder"},
      {u"DELETE FROM Kladde WHERE Beloeb = 0", u"Kladde"},
      {u"CREATE TABLE Ny (a INTEGER)", u""},
      {u"SELECT 1", u""},
      {u"", u""},
      {u"SELECT * FROM 'tekst'", u""},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row.
  for (const TTableCase& c : cases)
    EXPECT_EQ(GetTableNameFromSQL(c.SQL), c.Table);
}

struct TOrderCase {
  const char16_t* SQL;
  const char16_t* Fields;  // null: no index
  // Empty when no field is descending. Rows without an index hold null here, and the loop never
  // reads it for them.
  const char16_t* DescFields;
};

// The second row carries the most: "t.a" loses its qualifier, the quoted "b c" keeps its space,
// and only the DESC field shows up in both lists.
TEST(SQLText, TheIndexOfAnOrderBy) {
  const TOrderCase cases[] = {
      {u"SELECT * FROM t ORDER BY a", u"a", u""},
      {u"SELECT * FROM t ORDER BY t.a DESC, \"b c\" ASC, d", u"a;b c;d", u"a"},
      {u"SELECT * FROM t order by a desc;", u"a", u"a"},
      {u"SELECT * FROM t", nullptr, nullptr},
      {u"SELECT * FROM t ORDER BY 1", nullptr, nullptr},
      {u"SELECT * FROM t ORDER BY Upper(a)", nullptr, nullptr},
      {u"SELECT * FROM t WHERE x = 'ORDER BY a'", nullptr, nullptr},
      {u"SELECT * FROM t ORDER BY", nullptr, nullptr},
  };
  for (const TOrderCase& c : cases) {
    const std::unique_ptr<TIndexDef> index = GetIndexForOrderBy(c.SQL);
    if (c.Fields == nullptr) {
      EXPECT_EQ(index, nullptr);
      // Moving on here keeps the null index and the null DescFields from being dereferenced below.
      continue;
    }
    // This has to be an ASSERT, since the lines after it dereference the index and a null one must
    // end the test.
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->Fields(), c.Fields);
    EXPECT_EQ(index->DescFields(), c.DescFields);
    // ixDescending must be set exactly when descending fields are expected; a first character of
    // zero means the expected list is empty.
    EXPECT_EQ((index->Options() & ixDescending) != 0, *c.DescFields != u'\0');
  }
}

}  // namespace
}  // namespace dataset
