// Joins written as WHERE comparisons in every order: chains (a2 = b1,
// b2 = c1, ...) and stars (each table compared with the first) of four and
// five tables, each FROM order with each order of the comparisons (the
// sides of the comparisons exchanged from one statement to the next, but
// in the five-table chain), give the rows of nested loops that test every
// comparison; as UPDATEs of their first table (but the five-table stars)
// they update the rows of it that the nested loops hold. Whatever the
// comparisons make of the joins, the statement reads a tree from its first
// table: no order of a valid statement fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/sql/source_table_fixture.h"

namespace mtest {
namespace join_order_model_test {

using namespace morvat;

constexpr int MaxTables = 5;
constexpr const char* Names[MaxTables] = {"a", "b", "c", "d", "e"};

// One comparison: column Left of table LeftTable = column Right of table
// RightTable (columns 1 or 2).
struct TTerm {
  int LeftTable = 0;
  int LeftColumn = 0;
  int RightTable = 0;
  int RightColumn = 0;
};

std::string ColumnName(int Table, int Column) {
  return std::string(Names[Table]) + std::to_string(Column);
}

class JoinOrderModelTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    std::mt19937 random(5105);
    const auto below = [&](int N) { return std::uniform_int_distribution<int>(0, N - 1)(random); };
    for (int t = 0; t < MaxTables; ++t) {
      // Tables of different sizes, so that the join ordering tries others
      // as the first table; values that match some rows and not others,
      // a row (1, 1) in each.
      std::vector<std::array<std::int32_t, 2>>& rows = Rows.emplace_back();
      const int count = 1 + (t * 2 + 3) % 5;
      rows.push_back({1, 1});
      for (int n = 1; n < count; ++n)
        rows.push_back({1 + below(3), 1 + below(3)});
      std::vector<std::vector<TSqlValue>> values;
      for (const auto& row : rows)
        values.push_back({row[0], row[1]});
      MakeTable(Names[t],
                {FieldDef(ColumnName(t, 1), dtInteger), FieldDef(ColumnName(t, 2), dtInteger)},
                AutoPrimaryIndexDefinition, values);
      // Held open, so that the statements find their tables open.
      Held.push_back(std::make_unique<TMORVATCursor>(*Database));
      Held.back()->SetTableName(Names[t]);
      Held.back()->OpenCursor();
    }
  }
  void TearDown() override {
    for (const auto& cursor : Held)
      cursor->CloseCursor(false);
    Held.clear();
    SourceTableTest::TearDown();
  }

  // The model's rows over the first Count tables: each the first column of
  // every table, in table order. Matched[t]: the rows of table t that some
  // row of the join holds.
  std::vector<std::string> ModelRows(int Count, const std::vector<TTerm>& Terms,
                                     std::vector<std::set<std::size_t>>* Matched = nullptr) const {
    if (Matched != nullptr) Matched->assign(static_cast<std::size_t>(Count), {});
    std::vector<std::string> rows;
    std::vector<std::size_t> at(static_cast<std::size_t>(Count), 0);
    const auto value = [&](int Table, int Column) {
      return Rows[static_cast<std::size_t>(Table)][at[static_cast<std::size_t>(Table)]]
                 [static_cast<std::size_t>(Column - 1)];
    };
    for (;;) {
      const bool holds = std::all_of(Terms.begin(), Terms.end(), [&](const TTerm& T) {
        return value(T.LeftTable, T.LeftColumn) == value(T.RightTable, T.RightColumn);
      });
      if (holds) {
        if (Matched != nullptr)
          for (int t = 0; t < Count; ++t)
            (*Matched)[static_cast<std::size_t>(t)].insert(at[static_cast<std::size_t>(t)]);
        std::string row;
        for (int t = 0; t < Count; ++t)
          row += (t > 0 ? " | " : "") + std::to_string(value(t, 1));
        rows.push_back(row);
      }
      // The next combination, the last table moving fastest.
      int t = Count - 1;
      while (t >= 0 &&
             ++at[static_cast<std::size_t>(t)] == Rows[static_cast<std::size_t>(t)].size())
        at[static_cast<std::size_t>(t--)] = 0;
      if (t < 0) break;
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  // Every FROM order with every order of the terms; with Flip, the sides of
  // the terms exchanged by the bits of a number that changes from one
  // statement to the next, else each term as given. With AlsoUpdate each
  // statement is run as an UPDATE too.
  void CheckEveryOrder(int Count, const std::vector<TTerm>& Terms, bool Flip, bool AlsoUpdate) {
    std::vector<std::set<std::size_t>> matched;
    const std::vector<std::string> expected = ModelRows(Count, Terms, &matched);
    // Rows to give, and rows to leave out.
    ASSERT_GT(expected.size(), 1u);
    std::vector<int> from(static_cast<std::size_t>(Count));
    std::iota(from.begin(), from.end(), 0);
    const int flipCount = 1 << Terms.size();
    int statements = 0;
    int failures = 0;
    do {
      std::vector<std::size_t> order(Terms.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      do {
        const int flips = Flip ? (statements * 7) % flipCount : 0;
        std::string sql = "SELECT ";
        for (int t = 0; t < Count; ++t)
          sql += (t > 0 ? ", " : "") + ColumnName(t, 1);
        sql += " FROM ";
        for (int t = 0; t < Count; ++t)
          sql += (t > 0 ? ", " : "") + std::string(Names[from[static_cast<std::size_t>(t)]]);
        sql += " WHERE ";
        for (std::size_t i = 0; i < order.size(); ++i) {
          const TTerm& term = Terms[order[i]];
          std::string left = ColumnName(term.LeftTable, term.LeftColumn);
          std::string right = ColumnName(term.RightTable, term.RightColumn);
          if ((flips >> i) & 1) std::swap(left, right);
          sql += (i > 0 ? " AND " : "") + left + " = " + right;
        }
        ++statements;
        if (AlsoUpdate) {
          // The same joins in an UPDATE of the first table of FROM, which
          // must stay the first: each of its rows that the join holds is
          // updated once.
          const int target = from[0];
          const std::string update = "UPDATE " + std::string(Names[target]) + " SET " +
                                     ColumnName(target, 1) + " = " + ColumnName(target, 1) +
                                     sql.substr(sql.find(" FROM "));
          const auto rows =
              static_cast<std::int32_t>(matched[static_cast<std::size_t>(target)].size());
          const TSqlError error = SqlErrorOf([&] { Execute(update); });
          if ((error.Code != 0 || Statement->RowsAffected() != rows) && ++failures <= 5)
            ADD_FAILURE() << update << "\nerror: " << error << "\nrows affected "
                          << Statement->RowsAffected() << ", expected " << rows;
        }
        std::vector<std::string> rows;
        const TSqlError error = SqlErrorOf([&] { rows = Select(sql); });
        std::sort(rows.begin(), rows.end());
        if (error.Code == 0 && rows == expected) continue;
        if (++failures > 5) continue;
        ADD_FAILURE() << sql << "\nerror: " << error
                      << "\nexpected: " << ::testing::PrintToString(expected)
                      << "\ngot:      " << ::testing::PrintToString(rows);
      } while (std::next_permutation(order.begin(), order.end()));
    } while (std::next_permutation(from.begin(), from.end()));
    EXPECT_EQ(failures, 0) << "of " << statements << " statements";
  }

  std::vector<std::vector<std::array<std::int32_t, 2>>> Rows;
  std::vector<std::unique_ptr<TMORVATCursor>> Held;
};

std::vector<TTerm> Chain(int Count) {
  std::vector<TTerm> terms;
  for (int t = 0; t + 1 < Count; ++t)
    terms.push_back({t, 2, t + 1, 1});
  return terms;
}

std::vector<TTerm> Star(int Count) {
  std::vector<TTerm> terms;
  for (int t = 1; t < Count; ++t)
    terms.push_back({0, 1 + t % 2, t, 1});
  return terms;
}

TEST_F(JoinOrderModelTest, FourTableChainsAndStarsInEveryOrder) {
  CheckEveryOrder(4, Chain(4), /*Flip=*/true, /*AlsoUpdate=*/true);
  CheckEveryOrder(4, Star(4), /*Flip=*/true, /*AlsoUpdate=*/true);
}

TEST_F(JoinOrderModelTest, FiveTableChainsInEveryOrder) {
  CheckEveryOrder(5, Chain(5), /*Flip=*/false, /*AlsoUpdate=*/true);
}

TEST_F(JoinOrderModelTest, FiveTableStarsInEveryOrder) {
  CheckEveryOrder(5, Star(5), /*Flip=*/true, /*AlsoUpdate=*/false);
}

}  // namespace join_order_model_test
}  // namespace mtest
