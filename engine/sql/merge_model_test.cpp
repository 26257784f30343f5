// Merged queries against a multiset model: random chains of UNION, UNION
// ALL, INTERSECT, INTERSECT ALL, EXCEPT and EXCEPT ALL over small tables
// with duplicate rows and NULLs (some keyed on a column of their own, some
// on the automatic record ID alone), with and without WHERE in each query,
// and with and without an ORDER BY (and TOP) over the whole result. The
// model folds the queries' rows left to right: UNION ALL adds them, UNION
// keeps each distinct row once, INTERSECT keeps the distinct rows that the
// next query has, INTERSECT ALL each row as often as both have it, EXCEPT
// the distinct rows that the next query lacks, EXCEPT ALL each row as often
// as it has more of it. Two NULLs are the same value; a NULL sorts first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/source_table_fixture.h"

namespace mtest {
namespace merge_model_test {

using namespace morvat;

using TValue = std::optional<std::int32_t>;
using TRow = std::vector<TValue>;

struct TModelTable {
  std::string Name;
  bool Keyed = false;                     // an Id column, the primary key; else the record ID alone
  std::vector<std::vector<TValue>> Rows;  // Id (when keyed), X, Y
};

// One SELECT of the chain: its table, its columns ("Id", "X", "Y") and a
// lower bound on X (none: no WHERE).
struct TQuery {
  int Table = 0;
  std::vector<std::string> Columns;
  std::optional<std::int32_t> MinX;
};

struct TChain {
  std::vector<TQuery> Queries;
  std::vector<std::string> Operators;  // between the queries
  std::vector<bool> OrderDescending;   // an ORDER BY over every column when not empty
  std::optional<int> Top;              // with ORDER BY only
};

bool Less(const TRow& A, const TRow& B, const std::vector<bool>& Descending) {
  for (std::size_t i = 0; i < A.size(); ++i) {
    if (A[i] == B[i]) continue;
    // NULL before every value.
    const bool less = !A[i].has_value() || (B[i].has_value() && *A[i] < *B[i]);
    return Descending.empty() || !Descending[i] ? less : !less;
  }
  return false;
}

std::string RowText(const TRow& Row) {
  std::string text;
  for (std::size_t i = 0; i < Row.size(); ++i)
    text += (i > 0 ? " | " : "") + (Row[i].has_value() ? std::to_string(*Row[i]) : "NULL");
  return text;
}

class MergeModelTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    std::mt19937 random(1977);
    const auto below = [&](int N) { return std::uniform_int_distribution<int>(0, N - 1)(random); };
    for (int t = 0; t < 4; ++t) {
      TModelTable& table = Tables.emplace_back();
      table.Name = "m" + std::to_string(t);
      table.Keyed = t >= 2;
      std::vector<std::vector<TSqlValue>> rows;
      const int count = 3 + below(5);
      for (int n = 1; n <= count; ++n) {
        // Few values, so that rows repeat within and across the tables.
        const TValue x = below(7) > 0 ? TValue(below(4)) : std::nullopt;
        const TValue y = below(7) > 0 ? TValue(below(3)) : std::nullopt;
        std::vector<TValue> row{x, y};
        if (table.Keyed) row.insert(row.begin(), TValue(n));
        table.Rows.push_back(row);
        std::vector<TSqlValue> values;
        for (const TValue& value : row)
          values.push_back(value.has_value() ? TSqlValue(*value) : NullValue);
        rows.push_back(values);
      }
      std::vector<TMORVATFieldDefinition> fields{FieldDef("X", dtInteger),
                                                 FieldDef("Y", dtInteger)};
      if (table.Keyed) fields.insert(fields.begin(), FieldDef("Id", dtInteger));
      MakeTable(table.Name, fields,
                table.Keyed ? Index("", {1}, /*Unique=*/true) : AutoPrimaryIndexDefinition, rows);
    }
  }

  TChain Make(std::mt19937& Random) const {
    const auto below = [&](int N) { return std::uniform_int_distribution<int>(0, N - 1)(Random); };
    static const char* const operators[] = {"UNION",         "UNION ALL", "INTERSECT",
                                            "INTERSECT ALL", "EXCEPT",    "EXCEPT ALL"};
    TChain chain;
    const int width = 1 + below(2);
    const int queries = 2 + below(3);
    for (int q = 0; q < queries; ++q) {
      TQuery query;
      query.Table = below(static_cast<int>(Tables.size()));
      const bool keyed = Tables[static_cast<std::size_t>(query.Table)].Keyed;
      if (width == 1) {
        query.Columns = {keyed && below(3) == 0 ? "Id" : below(2) == 0 ? "X" : "Y"};
      } else {
        query.Columns = keyed && below(3) == 0 ? std::vector<std::string>{"Id", "X"}
                                               : std::vector<std::string>{"X", "Y"};
      }
      if (below(4) == 0) query.MinX = below(3);
      chain.Queries.push_back(query);
      if (q > 0) chain.Operators.push_back(operators[below(6)]);
    }
    if (below(2) == 0) {
      for (int i = 0; i < width; ++i)
        chain.OrderDescending.push_back(below(3) == 0);
      if (below(3) == 0) chain.Top = below(4);
    }
    return chain;
  }

  std::string Sql(const TChain& Chain) const {
    std::string sql;
    for (std::size_t q = 0; q < Chain.Queries.size(); ++q) {
      const TQuery& query = Chain.Queries[q];
      if (q > 0) sql += " " + Chain.Operators[q - 1] + " ";
      sql += "SELECT ";
      for (std::size_t c = 0; c < query.Columns.size(); ++c)
        sql += (c > 0 ? ", " : "") + query.Columns[c];
      sql += " FROM " + Tables[static_cast<std::size_t>(query.Table)].Name;
      if (query.MinX.has_value()) sql += " WHERE X >= " + std::to_string(*query.MinX);
    }
    if (!Chain.OrderDescending.empty()) {
      sql += " ORDER BY ";
      for (std::size_t i = 0; i < Chain.OrderDescending.size(); ++i)
        sql +=
            (i > 0 ? ", " : "") + std::to_string(i + 1) + (Chain.OrderDescending[i] ? " DESC" : "");
      if (Chain.Top.has_value()) sql += " TOP " + std::to_string(*Chain.Top);
    }
    return sql;
  }

  std::vector<TRow> QueryRows(const TQuery& Query) const {
    const TModelTable& table = Tables[static_cast<std::size_t>(Query.Table)];
    const auto column = [&](const std::string& Name) -> std::size_t {
      const std::size_t offset = table.Keyed ? 1 : 0;
      return Name == "Id" ? 0 : Name == "X" ? offset : offset + 1;
    };
    std::vector<TRow> rows;
    for (const auto& data : table.Rows) {
      const TValue& x = data[column("X")];
      if (Query.MinX.has_value() && (!x.has_value() || *x < *Query.MinX)) continue;
      TRow row;
      for (const std::string& name : Query.Columns)
        row.push_back(data[column(name)]);
      rows.push_back(row);
    }
    return rows;
  }

  // The model's rows, each the text of its columns; in ORDER BY's order
  // when the chain has one, else sorted.
  std::vector<std::string> ModelRows(const TChain& Chain) const {
    std::map<TRow, int> counts;
    for (const TRow& row : QueryRows(Chain.Queries[0]))
      ++counts[row];
    for (std::size_t q = 1; q < Chain.Queries.size(); ++q) {
      std::map<TRow, int> next;
      for (const TRow& row : QueryRows(Chain.Queries[q]))
        ++next[row];
      const std::string& op = Chain.Operators[q - 1];
      std::map<TRow, int> merged;
      if (op == "UNION ALL" || op == "UNION") {
        merged = counts;
        for (const auto& [row, count] : next)
          merged[row] += count;
        if (op == "UNION")
          for (auto& [row, count] : merged)
            count = 1;
      } else {
        const bool all = op.ends_with("ALL");
        for (const auto& [row, count] : counts) {
          const auto found = next.find(row);
          const int theirs = found == next.end() ? 0 : found->second;
          int kept = 0;
          if (op.starts_with("INTERSECT"))
            kept = all ? std::min(count, theirs) : theirs > 0 ? 1 : 0;
          else
            kept = all ? std::max(count - theirs, 0) : theirs > 0 ? 0 : 1;
          if (kept > 0) merged[row] = kept;
        }
      }
      counts = merged;
    }
    std::vector<TRow> rows;
    for (const auto& [row, count] : counts)
      rows.insert(rows.end(), static_cast<std::size_t>(count), row);
    if (!Chain.OrderDescending.empty()) {
      std::stable_sort(rows.begin(), rows.end(), [&](const TRow& A, const TRow& B) {
        return Less(A, B, Chain.OrderDescending);
      });
      if (Chain.Top.has_value() && rows.size() > static_cast<std::size_t>(*Chain.Top))
        rows.resize(static_cast<std::size_t>(*Chain.Top));
    }
    std::vector<std::string> texts;
    for (const TRow& row : rows)
      texts.push_back(RowText(row));
    if (Chain.OrderDescending.empty()) std::sort(texts.begin(), texts.end());
    return texts;
  }

  std::vector<TModelTable> Tables;
};

TEST_F(MergeModelTest, ChainsGiveTheModelsRows) {
  std::mt19937 random(20260502);
  int failures = 0;
  int ordered = 0;
  for (int n = 0; n < 300 && failures < 5; ++n) {
    const TChain chain = Make(random);
    const std::string sql = Sql(chain);
    const std::vector<std::string> expected = ModelRows(chain);
    std::vector<std::string> rows;
    const TSqlError error = SqlErrorOf([&] { rows = Select(sql); });
    if (chain.OrderDescending.empty())
      std::sort(rows.begin(), rows.end());
    else
      ++ordered;
    if (error.Code == 0 && rows == expected) continue;
    ++failures;
    ADD_FAILURE() << sql << "\nerror: " << error
                  << "\nexpected: " << ::testing::PrintToString(expected)
                  << "\ngot:      " << ::testing::PrintToString(rows);
  }
  EXPECT_GT(ordered, 100);
}

}  // namespace merge_model_test
}  // namespace mtest
