// SELECT statements against a model: small random tables, and generated
// statements over one to three of them (comma lists with conditions in
// WHERE, inner, left outer and right outer joins, WHERE terms on one table
// and across tables with OR, NOT, LIKE, IN, BETWEEN, constants and "?"
// parameters, with and without ORDER BY) give the rows of nested loops that
// test every condition row by row; the same with NOWHEREJOINS and with
// NOJOINOPTIMIZE, over tables with and without indexes on the compared
// columns, and for one table as a live result too.
//
// The model follows the engine's two-valued rules for NULL: = is true for
// two NULLs and false for one, <> the reverse; the ordering comparisons of
// numbers are false with a NULL (>= and <= true for two), those of texts
// take a NULL text as empty; LIKE, IN and BETWEEN are built of those; NOT,
// AND and OR look at values. A NULL sorts first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/source_table_fixture.h"

namespace mtest {
namespace select_model_test {

using namespace morvat;

constexpr int TableCount = 3;
constexpr const char* Aliases[TableCount] = {"a", "b", "c"};

struct TModelRow {
  std::int32_t Id = 0;
  std::optional<std::int32_t> X;
  std::optional<std::int32_t> Y;
  std::optional<std::string> S;
};
using TModelTable = std::vector<TModelRow>;
// One row index per table of the statement; -1 for its NULL row.
using TRowSet = std::vector<int>;

// A value as the conditions compare it.
struct TValue {
  bool Null = true;
  bool Text = false;
  std::int32_t Int = 0;
  std::string String;
};

// ---------------------------------------------------------------------------
// Conditions

// A column (Table, 'X', 'Y' or 'S'), a constant or a parameter.
struct TOperand {
  int Table = -1;
  char Column = 0;
  bool Parameter = false;
  TValue Constant;
};

struct TCondition {
  enum TKind { Compare, Like, In, Between, Not, And, Or } Kind = Compare;
  std::string Operator;  // of a comparison
  bool Negated = false;  // NOT LIKE, NOT IN, NOT BETWEEN
  TOperand Left;
  TOperand Right;
  std::vector<TOperand> Items;  // IN's list; BETWEEN's bounds
  std::string Pattern;          // LIKE's, unless Right is a parameter
  std::unique_ptr<TCondition> First;
  std::unique_ptr<TCondition> Second;
};

bool CompareValues(const std::string& Operator, const TValue& L, const TValue& R) {
  const bool anyNull = L.Null || R.Null;
  const bool bothNull = L.Null && R.Null;
  int order = 0;
  if (L.Text)
    order = L.String.compare(R.String) < 0 ? -1 : L.String == R.String ? 0 : 1;
  else
    order = L.Int < R.Int ? -1 : L.Int == R.Int ? 0 : 1;
  if (Operator == "=") return anyNull ? bothNull : order == 0;
  if (Operator == "<>") return anyNull ? !bothNull : order != 0;
  // A NULL text orders as the empty text; a NULL number does not order.
  if (anyNull && !L.Text) return (Operator == ">=" || Operator == "<=") && bothNull;
  if (L.Text) {
    const std::string left = L.Null ? "" : L.String;
    const std::string right = R.Null ? "" : R.String;
    order = left < right ? -1 : left == right ? 0 : 1;
  }
  if (Operator == "<") return order < 0;
  if (Operator == ">") return order > 0;
  if (Operator == "<=") return order <= 0;
  return order >= 0;
}

bool LikeMatch(std::string_view Text, std::string_view Pattern) {
  if (Pattern.empty()) return Text.empty();
  if (Pattern[0] == '%') {
    for (std::size_t i = 0; i <= Text.size(); ++i)
      if (LikeMatch(Text.substr(i), Pattern.substr(1))) return true;
    return false;
  }
  if (Text.empty()) return false;
  if (Pattern[0] != '_' && Pattern[0] != Text[0]) return false;
  return LikeMatch(Text.substr(1), Pattern.substr(1));
}

class TModel {
 public:
  TModel(const std::vector<TModelTable>& Tables, const std::vector<int>& Used,
         const std::vector<TValue>& Parameters)
      : FTables(Tables), FUsed(Used), FParameters(Parameters) {}

  bool Holds(const TCondition& C, const TRowSet& Rows) {
    FNextParameter = 0;
    return Evaluate(C, Rows);
  }
  // Parameters are met in text order: the caller evaluates each condition
  // from the start of its part of the text.
  void StartParametersAt(std::size_t Index) { FNextParameter = Index; }
  bool EvaluateFrom(const TCondition& C, const TRowSet& Rows, std::size_t FirstParameter) {
    FNextParameter = FirstParameter;
    return Evaluate(C, Rows);
  }

 private:
  TValue Value(const TOperand& Operand, const TRowSet& Rows) {
    if (Operand.Parameter) return FParameters[FNextParameter++];
    if (Operand.Table < 0) return Operand.Constant;
    TValue value;
    value.Text = Operand.Column == 'S';
    const std::size_t position = static_cast<std::size_t>(
        std::find(FUsed.begin(), FUsed.end(), Operand.Table) - FUsed.begin());
    const int row = Rows[position];
    if (row < 0) return value;
    const TModelRow& data =
        FTables[static_cast<std::size_t>(Operand.Table)][static_cast<std::size_t>(row)];
    const std::optional<std::int32_t>& number = Operand.Column == 'X' ? data.X : data.Y;
    if (value.Text) {
      value.Null = !data.S.has_value();
      value.String = data.S.value_or("");
    } else {
      value.Null = !number.has_value();
      value.Int = number.value_or(0);
    }
    return value;
  }

  bool Evaluate(const TCondition& C, const TRowSet& Rows) {
    switch (C.Kind) {
      case TCondition::Compare: {
        const TValue left = Value(C.Left, Rows);
        const TValue right = Value(C.Right, Rows);
        return CompareValues(C.Operator, left, right);
      }
      case TCondition::Like: {
        const TValue value = Value(C.Left, Rows);
        const std::string pattern = C.Right.Parameter ? Value(C.Right, Rows).String : C.Pattern;
        const bool like = !value.Null && LikeMatch(value.String, pattern);
        return C.Negated ? !like : like;
      }
      case TCondition::In: {
        const TValue value = Value(C.Left, Rows);
        bool found = false;
        // Every item is evaluated (parameters are counted in text order).
        for (const TOperand& item : C.Items) {
          const TValue itemValue = Value(item, Rows);
          found = found || CompareValues("=", value, itemValue);
        }
        return C.Negated ? !found : found;
      }
      case TCondition::Between: {
        const TValue value = Value(C.Left, Rows);
        const TValue low = Value(C.Items[0], Rows);
        const TValue high = Value(C.Items[1], Rows);
        const bool between = CompareValues(">=", value, low) && CompareValues("<=", value, high);
        return C.Negated ? !between : between;
      }
      case TCondition::Not:
        return !Evaluate(*C.First, Rows);
      case TCondition::And: {
        // Both sides are evaluated, so that the parameters keep their order.
        const bool first = Evaluate(*C.First, Rows);
        const bool second = Evaluate(*C.Second, Rows);
        return first && second;
      }
      case TCondition::Or: {
        const bool first = Evaluate(*C.First, Rows);
        const bool second = Evaluate(*C.Second, Rows);
        return first || second;
      }
    }
    return false;
  }

  const std::vector<TModelTable>& FTables;
  std::vector<int> FUsed;
  const std::vector<TValue>& FParameters;
  std::size_t FNextParameter = 0;
};

// ---------------------------------------------------------------------------
// Statements

struct TJoin {
  // The table joined (an index into the statement's tables) and its kind:
  // "JOIN", "LEFT OUTER JOIN" or "RIGHT OUTER JOIN".
  int Table = 0;
  std::string Kind;
  std::unique_ptr<TCondition> On;
};

struct TStatement {
  std::vector<int> Tables;  // in FROM order
  bool Commas = true;       // FROM a, b, c; else a JOIN b ON ... JOIN c ON ...
  std::vector<TJoin> Joins;
  std::unique_ptr<TCondition> Where;
  std::vector<bool> OrderDescending;  // an ORDER BY over every column when not empty
};

class TGenerator {
 public:
  explicit TGenerator(std::uint32_t Seed) : FRandom(Seed) {}

  int Below(int N) { return std::uniform_int_distribution<int>(0, N - 1)(FRandom); }
  bool Chance(int Percent) { return Below(100) < Percent; }

  TStatement Make() {
    TStatement s;
    const int count = 1 + Below(3);
    std::vector<int> tables{0, 1, 2};
    std::shuffle(tables.begin(), tables.end(), FRandom);
    s.Tables.assign(tables.begin(), tables.begin() + count);
    s.Commas = count == 1 || Chance(50);
    if (!s.Commas) {
      // The second table joins to the first; the third to either, but
      // not by an inner join below a left outer one.
      bool outer = false;
      for (int i = 1; i < count; ++i) {
        TJoin join;
        join.Table = i;
        const int kind = Below(count == 2 ? 3 : 2);
        join.Kind = kind == 0 ? "JOIN" : kind == 1 ? "LEFT OUTER JOIN" : "RIGHT OUTER JOIN";
        // Below an outer join a table that has no row makes the targets of
        // its joins NULL, where the model would compare NULLs: the third
        // table then joins to the first.
        const int parent = i == 1 || outer ? 0 : Below(2);
        if (i == 1) outer = join.Kind != "JOIN";
        auto on = Comparison({s.Tables[static_cast<std::size_t>(i)]},
                             {s.Tables[static_cast<std::size_t>(parent)]});
        if (Chance(30)) {
          // A condition on one table of the join too.
          auto both = std::make_unique<TCondition>();
          both->Kind = TCondition::And;
          both->First = std::move(on);
          std::vector<int> one{s.Tables[static_cast<std::size_t>(Chance(50) ? i : parent)]};
          both->Second = Atom(one, /*Parameters=*/false);
          on = std::move(both);
        }
        join.On = std::move(on);
        s.Joins.push_back(std::move(join));
      }
    }
    if (Chance(85)) s.Where = Where(s.Tables, 1 + Below(3));
    if (Chance(30))
      for (int i = 0; i < count; ++i)
        s.OrderDescending.push_back(Chance(40));
    return s;
  }

 private:
  TOperand Column(int Table, bool Text) {
    TOperand operand;
    operand.Table = Table;
    operand.Column = Text ? 'S' : (Chance(50) ? 'X' : 'Y');
    return operand;
  }
  TOperand Constant(bool Text, bool Parameters) {
    TOperand operand;
    operand.Parameter = Parameters && Chance(20);
    operand.Constant.Null = false;
    operand.Constant.Text = Text;
    if (Text) {
      static const char* const texts[] = {"", "aa", "ab", "b", "ba", "c"};
      operand.Constant.String = texts[Below(6)];
      // An empty text parameter would be NULL; the literal '' is not used.
      if (operand.Constant.String.empty()) operand.Constant.String = "a";
    } else {
      operand.Constant.Int = Below(5);
    }
    return operand;
  }
  int TableOf(const std::vector<int>& Tables) {
    return Tables[static_cast<std::size_t>(Below(static_cast<int>(Tables.size())))];
  }

  // A comparison of a column of Left's tables with one of Right's.
  std::unique_ptr<TCondition> Comparison(const std::vector<int>& Left,
                                         const std::vector<int>& Right) {
    auto c = std::make_unique<TCondition>();
    static const char* const operators[] = {"=", "=", "=", "<>", "<", ">", "<=", ">="};
    c->Operator = Chance(70) ? "=" : operators[Below(8)];
    const bool text = Chance(20);
    c->Left = Column(TableOf(Left), text);
    c->Right = Column(TableOf(Right), text);
    return c;
  }

  std::unique_ptr<TCondition> Atom(const std::vector<int>& Tables, bool Parameters) {
    auto c = std::make_unique<TCondition>();
    static const char* const operators[] = {"=", "<>", "<", ">", "<=", ">="};
    switch (Below(10)) {
      case 0:
      case 1:
      case 2: {
        c->Operator = operators[Below(6)];
        c->Left = Column(TableOf(Tables), false);
        c->Right = Chance(35) ? Column(TableOf(Tables), false) : Constant(false, Parameters);
        if (Chance(20)) std::swap(c->Left, c->Right);
        return c;
      }
      case 3: {
        c->Operator = operators[Below(6)];
        c->Left = Column(TableOf(Tables), true);
        c->Right = Chance(30) ? Column(TableOf(Tables), true) : Constant(true, Parameters);
        return c;
      }
      case 4: {
        static const char* const patterns[] = {"a%", "%b", "_b", "%a%", "b"};
        c->Kind = TCondition::Like;
        c->Negated = Chance(25);
        c->Left = Column(TableOf(Tables), true);
        c->Pattern = patterns[Below(5)];
        if (Parameters && Chance(20)) {
          c->Right.Parameter = true;
          c->Right.Constant = {.Null = false, .Text = true, .String = c->Pattern};
        }
        return c;
      }
      case 5: {
        c->Kind = TCondition::In;
        c->Negated = Chance(25);
        const bool text = Chance(30);
        c->Left = Column(TableOf(Tables), text);
        const int items = 1 + Below(3);
        for (int i = 0; i < items; ++i)
          c->Items.push_back(Chance(15) ? Column(TableOf(Tables), text)
                                        : Constant(text, Parameters));
        return c;
      }
      case 6: {
        c->Kind = TCondition::Between;
        c->Negated = Chance(25);
        c->Left = Column(TableOf(Tables), false);
        TOperand low = Constant(false, Parameters);
        TOperand high = Constant(false, Parameters);
        if (!low.Parameter && !high.Parameter && low.Constant.Int > high.Constant.Int)
          std::swap(low, high);
        c->Items = {low, high};
        return c;
      }
      case 7: {
        c->Kind = TCondition::Not;
        c->First = Atom(Tables, Parameters);
        return c;
      }
      default: {
        c->Kind = TCondition::Or;
        c->First = Atom(Tables, Parameters);
        c->Second = Atom(Tables, Parameters);
        return c;
      }
    }
  }

  std::unique_ptr<TCondition> Where(const std::vector<int>& Tables, int Terms) {
    std::unique_ptr<TCondition> where;
    for (int i = 0; i < Terms; ++i) {
      std::unique_ptr<TCondition> term;
      if (Tables.size() > 1 && Chance(40)) {
        // A join condition between two of the tables.
        std::vector<int> tables = Tables;
        std::shuffle(tables.begin(), tables.end(), FRandom);
        term = Comparison({tables[0]}, {tables[1]});
      } else {
        term = Atom(Tables, /*Parameters=*/true);
      }
      if (where == nullptr) {
        where = std::move(term);
        continue;
      }
      auto both = std::make_unique<TCondition>();
      both->Kind = Chance(80) ? TCondition::And : TCondition::Or;
      both->First = std::move(where);
      both->Second = std::move(term);
      where = std::move(both);
    }
    return where;
  }

  std::mt19937 FRandom;
};

// The text of a condition, its parameters' values appended in text order.
std::string Text(const TCondition& C, std::vector<TValue>& Parameters) {
  const auto operand = [&](const TOperand& O) -> std::string {
    if (O.Parameter) {
      Parameters.push_back(O.Constant);
      return "?";
    }
    if (O.Table >= 0) return std::string(Aliases[O.Table]) + "." + O.Column;
    if (O.Constant.Text) return "'" + O.Constant.String + "'";
    return std::to_string(O.Constant.Int);
  };
  switch (C.Kind) {
    case TCondition::Compare: {
      const std::string left = operand(C.Left);
      return left + " " + C.Operator + " " + operand(C.Right);
    }
    case TCondition::Like: {
      const std::string value = operand(C.Left);
      return value + (C.Negated ? " NOT LIKE " : " LIKE ") +
             (C.Right.Parameter ? operand(C.Right) : "'" + C.Pattern + "'");
    }
    case TCondition::In: {
      std::string text = operand(C.Left) + (C.Negated ? " NOT IN (" : " IN (");
      for (std::size_t i = 0; i < C.Items.size(); ++i)
        text += (i > 0 ? ", " : "") + operand(C.Items[i]);
      return text + ")";
    }
    case TCondition::Between: {
      const std::string value = operand(C.Left);
      const std::string low = operand(C.Items[0]);
      return value + (C.Negated ? " NOT BETWEEN " : " BETWEEN ") + low + " AND " +
             operand(C.Items[1]);
    }
    case TCondition::Not:
      return "NOT (" + Text(*C.First, Parameters) + ")";
    case TCondition::And:
    case TCondition::Or: {
      const std::string first = Text(*C.First, Parameters);
      return "(" + first + (C.Kind == TCondition::And ? " AND " : " OR ") +
             Text(*C.Second, Parameters) + ")";
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// The test

class SelectModelTest : public SourceTableTest {
 protected:
  void SetUp() override {
    SourceTableTest::SetUp();
    std::mt19937 random(4711);
    const auto below = [&](int N) { return std::uniform_int_distribution<int>(0, N - 1)(random); };
    static const char* const texts[] = {"aa", "ab", "b", "ba", "bb", "c"};
    for (int t = 0; t < TableCount; ++t) {
      TModelTable& table = Tables.emplace_back();
      std::vector<std::vector<TSqlValue>> rows;
      const int count = 5 + below(4);
      for (int n = 1; n <= count; ++n) {
        TModelRow row;
        row.Id = n;
        if (below(6) > 0) row.X = below(5);
        if (below(6) > 0) row.Y = below(5);
        if (below(5) > 0) row.S = texts[below(6)];
        table.push_back(row);
        rows.push_back({row.Id, row.X.has_value() ? TSqlValue(*row.X) : NullValue,
                        row.Y.has_value() ? TSqlValue(*row.Y) : NullValue,
                        row.S.has_value() ? TSqlValue(*row.S) : NullValue});
      }
      const std::vector<TMORVATFieldDefinition> fields = {
          FieldDef("Id", dtInteger), FieldDef("X", dtInteger), FieldDef("Y", dtInteger),
          FieldDef("S", dtString, 8)};
      MakeTable(Aliases[t], fields, Index("", {1}, true), rows);
      MakeTable(std::string(Aliases[t]) + "i", fields, Index("", {1}, true), rows, nullptr, 0,
                {Index("ByX", {2}), Index("ByY", {3}), Index("ByS", {4})});
    }
  }

  // The model's rows of the statement, each the Ids of its tables in FROM
  // order ("NULL" for a NULL row), in ORDER BY's order when it has one.
  std::vector<std::string> ModelRows(const TStatement& S, const std::vector<TValue>& Parameters) {
    TModel model(Tables, S.Tables, Parameters);
    const std::size_t count = S.Tables.size();
    const auto rowsOf = [&](std::size_t Position) {
      return static_cast<int>(Tables[static_cast<std::size_t>(S.Tables[Position])].size());
    };
    // The parameters of the ON conditions come first in the text.
    std::vector<std::size_t> onParameters;
    std::size_t parameters = 0;
    for (const TJoin& join : S.Joins) {
      onParameters.push_back(parameters);
      std::vector<TValue> ignored;
      Text(*join.On, ignored);
      parameters += ignored.size();
    }
    std::vector<TRowSet> sets{TRowSet(count, -1)};
    // The first table, then each further one by its join (or a product).
    {
      std::vector<TRowSet> first;
      for (int r = 0; r < rowsOf(0); ++r) {
        TRowSet set(count, -1);
        set[0] = r;
        first.push_back(set);
      }
      sets = first;
    }
    for (std::size_t position = 1; position < count; ++position) {
      std::vector<TRowSet> next;
      const TJoin* join = S.Commas ? nullptr : &S.Joins[position - 1];
      for (const TRowSet& set : sets) {
        bool matched = false;
        for (int r = 0; r < rowsOf(position); ++r) {
          TRowSet candidate = set;
          candidate[position] = r;
          if (join == nullptr ||
              model.EvaluateFrom(*join->On, candidate, onParameters[position - 1])) {
            next.push_back(candidate);
            matched = true;
          }
        }
        if (join != nullptr && join->Kind == "LEFT OUTER JOIN" && !matched) next.push_back(set);
      }
      if (join != nullptr && join->Kind == "RIGHT OUTER JOIN") {
        // Every row of the joined table, with the rows before it or NULL.
        for (int r = 0; r < rowsOf(position); ++r) {
          const bool any = std::any_of(next.begin(), next.end(),
                                       [&](const TRowSet& Set) { return Set[position] == r; });
          if (any) continue;
          TRowSet set(count, -1);
          set[position] = r;
          next.push_back(set);
        }
      }
      sets = next;
    }
    std::vector<TRowSet> kept;
    for (const TRowSet& set : sets)
      if (S.Where == nullptr || model.EvaluateFrom(*S.Where, set, parameters)) kept.push_back(set);
    const auto idOf = [&](const TRowSet& Set, std::size_t Position) {
      return Set[Position] < 0 ? -1
                               : Tables[static_cast<std::size_t>(S.Tables[Position])]
                                       [static_cast<std::size_t>(Set[Position])]
                                           .Id;
    };
    if (!S.OrderDescending.empty()) {
      std::stable_sort(kept.begin(), kept.end(), [&](const TRowSet& A, const TRowSet& B) {
        for (std::size_t p = 0; p < count; ++p) {
          const int a = idOf(A, p);
          const int b = idOf(B, p);
          if (a == b) continue;
          return S.OrderDescending[p] ? a > b : a < b;
        }
        return false;
      });
    }
    std::vector<std::string> rows;
    for (const TRowSet& set : kept) {
      std::string row;
      for (std::size_t p = 0; p < count; ++p) {
        const int id = idOf(set, p);
        row += (p > 0 ? " | " : "") + (id < 0 ? std::string("NULL") : std::to_string(id));
      }
      rows.push_back(row);
    }
    if (S.OrderDescending.empty()) std::sort(rows.begin(), rows.end());
    return rows;
  }

  // The statement's text over the plain or the indexed tables, with the
  // option; its parameters' values.
  static std::string Sql(const TStatement& S, bool Indexed, const std::string& Option,
                         std::vector<TValue>& Parameters) {
    const auto table = [&](int T) {
      return std::string(Aliases[T]) + (Indexed ? "i " : " ") + Aliases[T];
    };
    std::string sql = "SELECT ";
    for (std::size_t p = 0; p < S.Tables.size(); ++p)
      sql += (p > 0 ? ", " : "") + std::string(Aliases[S.Tables[p]]) + ".Id";
    sql += " FROM " + table(S.Tables[0]);
    for (std::size_t p = 1; p < S.Tables.size(); ++p) {
      if (S.Commas) {
        sql += ", " + table(S.Tables[p]);
        continue;
      }
      const TJoin& join = S.Joins[p - 1];
      sql += " " + join.Kind + " " + table(S.Tables[p]) + " ON " + Text(*join.On, Parameters);
    }
    if (S.Where != nullptr) sql += " WHERE " + Text(*S.Where, Parameters);
    if (!S.OrderDescending.empty()) {
      sql += " ORDER BY ";
      for (std::size_t p = 0; p < S.OrderDescending.size(); ++p)
        sql += (p > 0 ? ", " : "") + std::to_string(p + 1) + (S.OrderDescending[p] ? " DESC" : "");
    }
    return sql + Option;
  }

  std::vector<TModelTable> Tables;
};

TEST_F(SelectModelTest, GeneratedStatementsGiveTheModelsRows) {
  TGenerator generator(20260501);
  int failures = 0;
  int statements = 0;
  for (int n = 0; n < 100 && failures < 5; ++n) {
    TStatement s = generator.Make();
    for (const bool indexed : {false, true}) {
      for (const std::string option : {"", " NOWHEREJOINS", " NOJOINOPTIMIZE"}) {
        std::vector<TValue> parameters;
        const std::string sql = Sql(s, indexed, option, parameters);
        std::vector<TSqlValue> values;
        for (const TValue& value : parameters)
          values.push_back(value.Text ? TSqlValue(value.String) : TSqlValue(value.Int));
        const std::vector<std::string> expected = ModelRows(s, parameters);
        for (const bool live : {false, true}) {
          if (live && (s.Tables.size() > 1 || !option.empty())) continue;
          std::vector<std::string> rows;
          const TSqlError error = SqlErrorOf([&] { rows = Select(sql, live, values); });
          if (s.OrderDescending.empty()) std::sort(rows.begin(), rows.end());
          ++statements;
          if (error.Code == 0 && rows == expected) continue;
          ++failures;
          std::string parameterText;
          for (const TValue& value : parameters)
            parameterText +=
                (value.Text ? "'" + value.String + "'" : std::to_string(value.Int)) + " ";
          ADD_FAILURE() << sql << (live ? "  (live)" : "") << "\nparameters: " << parameterText
                        << "\nerror: " << error
                        << "\nexpected: " << ::testing::PrintToString(expected)
                        << "\ngot:      " << ::testing::PrintToString(rows);
        }
      }
    }
  }
  EXPECT_GT(statements, 600);
}

}  // namespace select_model_test
}  // namespace mtest
