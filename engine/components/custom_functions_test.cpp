// Custom function declarations: the engine's 260-byte declarations, the
// collection's rules, and the results of the handler in the engine's forms.
#include "engine/components/custom_functions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/base/error_codes.h"
#include "engine/components/dataset_test_fixture.h"
#include "engine/components/engine_events.h"
#include "engine/components/engine_instance.h"
#include "engine/components/params.h"
#include "engine/components/query_component.h"
#include "platform/rtl/date_time.h"
#include "platform/rtl/strings.h"

namespace custom_functions_test {

using namespace morvat;
using Bytes = std::vector<std::uint8_t>;

// Checks the declaration collection and the handler bridge against a running engine instance. The
// declaration tests compare packed bytes, name sharing and refusal messages. The call tests
// declare a function with the engine stopped, install a handler and then reach it through a filter
// or an SQL statement. The last test calls the bridge directly, with a table of values and
// declared types. Handlers capture locals of the test by reference, so each must be removed when
// its test ends.
class CustomFunctionsTest : public mtest::DataSetTest {
 protected:
  void TearDown() override {
    // Removed before the base class tears down: the handler refers to locals of the test body,
    // which are gone by now.
    Instance().Events().SetOnCustomFunction(nullptr);
    mtest::DataSetTest::TearDown();
  }
  // Static, so that the lambdas without captures below can call it.
  static TMORVATFunctions& Functions() { return Instance().Functions(); }

  static Bytes Built(int Index) {
    std::vector<std::unique_ptr<TMORVATFunctionDefinition>> definitions;
    // Builds all declarations anew on each call, so it shows the collection as it stands now, and
    // raises if any item is refused.
    Functions().BuildFunctionDefinitions(definitions);
    Bytes bytes(sizeof(TMORVATFunctionDefinition));
    // Copied out because the definitions are freed on return. The copy has the structure's real
    // size, so comparing it with the 260 bytes of Declaration checks the size too.
    std::memcpy(bytes.data(), definitions.at(static_cast<std::size_t>(Index)).get(), bytes.size());
    return bytes;
  }
  // 260 bytes: the name with its length byte, then the given bytes at
  // their offsets.
  static Bytes Declaration(const std::string& Name,
                           std::initializer_list<std::pair<int, std::uint8_t>> At) {
    // Bytes not listed in At are expected to be zero, so stray content in unused name or parameter
    // room makes the comparison fail.
    Bytes bytes(260, 0);
    bytes[0] = static_cast<std::uint8_t>(Name.size());
    std::memcpy(bytes.data() + 1, Name.data(), Name.size());
    for (const auto& [offset, value] : At)
      bytes[static_cast<std::size_t>(offset)] = value;
    return bytes;
  }
  // The message with which the engine refuses to start.
  std::string StartError() {
    // The engine reads the declarations when it starts, so activating it is what brings out their
    // errors.
    return mtest::DatabaseErrorOf([&] { Instance().SetActive(true); });
  }
};

// ---------------------------------------------------------------------------
// Declarations

TEST_F(CustomFunctionsTest, DeclarationsInTheEnginesBytes) {
  TMORVATFunction* half = Functions().CreateFunction(dataset::ftMemo, u"Half");
  half->Params().CreateFunctionParam(dataset::ftCurrency);
  half->Params().CreateFunctionParam(dataset::ftString);
  Functions().CreateFunction(dataset::ftInteger, u"Nul");
  // Two characters longer than the name room: the expected declaration holds 128 characters, and
  // its length byte says 128 as well.
  const std::string longName(130, 'L');
  Functions().CreateFunction(dataset::ftDateTime, std::u16string(longName.begin(), longName.end()));

  // The length byte and 128 name bytes fill 0 to 128; then come the result type at 129, its
  // subtype at 130 and the parameter count at 131. Pairs of type and subtype follow from 132: 7
  // and 21 for the currency, 1 and 0 for the string. Room for 64 pairs ends the structure at 132 +
  // 128 = 260.
  EXPECT_EQ(Built(0),
            Declaration("Half",
                        {{129, 3}, {130, 22}, {131, 2}, {132, 7}, {133, 21}, {134, 1}, {135, 0}}));
  // Only the result type is listed: the subtype and the count of parameters must be zero.
  EXPECT_EQ(Built(1), Declaration("Nul", {{129, 6}}));
  EXPECT_EQ(Built(2), Declaration(longName.substr(0, 128), {{129, 11}}));
}

// A later declaration named like an earlier one in another case stands for
// it; deleting the first leaves the second standing for itself.
TEST_F(CustomFunctionsTest, SameNamesActAsTheFirst) {
  TMORVATFunction* first = Functions().CreateFunction(dataset::ftInteger, u"Dobbelt");
  // Takes its name before its type, so the float is written to the first item and replaces the
  // integer there.
  TMORVATFunction* second = Functions().CreateFunction(dataset::ftFloat, u"DOBBELT");
  // Index 1 gives the first item's pointer, not that of the item just created.
  EXPECT_EQ(Functions().Items(1), first);
  EXPECT_EQ(second->ResultType(), dataset::ftFloat);
  EXPECT_EQ(first->ResultType(), dataset::ftFloat);
  second->SetResultType(dataset::ftString);
  EXPECT_EQ(first->ResultType(), dataset::ftString);
  // A third spelling, equal to neither declared name, still finds the first.
  EXPECT_EQ(Functions().FindFunction(u"dobbelt"), first);
  EXPECT_EQ(mtest::DatabaseErrorOf([] { Functions().FunctionByName(u"Mangler"); }),
            "Function 'Mangler' not found");

  // The second item has cached a pointer to the one freed here; the collection's notification must
  // clear it before the next lines use it.
  Functions().Delete(0);
  EXPECT_EQ(Functions().Items(0), second);
  // The type now goes into the second item's own field, which until here was not written, as its
  // earlier types went to the first item.
  second->SetResultType(dataset::ftSmallint);
  EXPECT_EQ(second->ResultType(), dataset::ftSmallint);
}

// Declarations the engine cannot take refuse its start; a change while it
// works is refused.
TEST_F(CustomFunctionsTest, RefusedDeclarations) {
  // The cases below edit the collection, which is refused while the engine is active.
  Instance().SetActive(false);
  const std::u16string name = u"F";
  // The declaration is a function so that it runs inside the loop, after the collection was
  // cleared.
  struct TCase {
    const char* Why;
    std::function<void()> Declare;
    std::string Message;
  };
  const std::vector<TCase> cases = {
      {"variant result", [&] { Functions().CreateFunction(dataset::ftVariant, name); },
       "No function result type for function 'F'"},
      {"untyped parameter",
       [&] {
         Functions()
             .CreateFunction(dataset::ftInteger, name)
             ->Params()
             .CreateFunctionParam(dataset::ftUnknown);
       },
       "Function parameter data type missing for function 'F'"},
      {"65 parameters",
       [&] {
         TMORVATFunction* f = Functions().CreateFunction(dataset::ftInteger, name);
         // One more than MaxFunctionParams. Adding them is accepted; the count is checked only
         // when the engine starts.
         for (int i = 0; i < 65; ++i)
           f->Params().CreateFunctionParam(dataset::ftInteger);
       },
       "Too many parameters for function 'F'"},
      {"1025 declarations",
       [&] {
         // The bound is inclusive, so with a limit of 1024 this makes F0 to F1024, 1025 items.
         for (int i = 0; i <= MaxCustomFunctions; ++i)
           Functions().CreateFunction(dataset::ftInteger, u"F" + mtest::U(std::to_string(i)));
       },
       "Too many custom functions (at most 1024)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    // Without this the faulty item of the case before would still be there and could raise its own
    // message first.
    Functions().Clear();
    c.Declare();
    EXPECT_EQ(StartError(), c.Message);
    // The failed start must leave the engine inactive, which the next round needs to clear and
    // declare again.
    EXPECT_FALSE(Instance().Active());
  }
  Functions().Clear();
  Functions().CreateFunction(dataset::ftInteger, name);
  Instance().SetActive(true);
  // The one valid declaration has reached the engine, so the refusals above left nothing behind in
  // it.
  EXPECT_EQ(Engine().FunctionCount(), 1);
  const std::string active = "Cannot perform this operation when the engine is active";
  EXPECT_EQ(mtest::DatabaseErrorOf([] { Functions().CreateFunction(dataset::ftInteger, u"G"); }),
            active);
  EXPECT_EQ(mtest::DatabaseErrorOf([] { Functions().Items(0)->SetName(u"G"); }), active);
  // The parameter list is a collection of its own, with its own check before it adds.
  EXPECT_EQ(mtest::DatabaseErrorOf(
                [] { Functions().Items(0)->Params().CreateFunctionParam(dataset::ftDate); }),
            active);
  // The value held is no change.
  Functions().Items(0)->SetName(u"F");
}

// ---------------------------------------------------------------------------
// Calls and results

// A filter calls the function through the engine: its arguments reach the
// handler as parameters and its value decides.
TEST_F(CustomFunctionsTest, FilterCallsTheHandler) {
  Instance().SetActive(false);
  Functions()
      .CreateFunction(dataset::ftInteger, u"Twice")
      ->Params()
      .CreateFunctionParam(dataset::ftInteger);
  // A set, because the handler runs once for each record tested; only the distinct names matter.
  std::set<std::u16string> names;
  Instance().Events().SetOnCustomFunction([&](dataset::TObject*, const std::u16string& Name,
                                              TMORVATParams* Params, dataset::Variant& Result) {
    names.insert(Name);
    // Returning without touching Result leaves it unassigned, which counts as no value.
    if (Params->Items(0)->IsNull()) return;
    Result = Params->Items(0)->AsInteger() * 2;
  });
  // Five records, numbered 1 to 5.
  MakeTable("Tal", {mtest::FieldOf("Nr", dtInteger)}, {}, 5,
            [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              Cursor.PutField(1, Record, &N);
            });
  TMORVATCursor cursor(*Db().Handle());
  cursor.SetTableName("Tal");
  cursor.OpenCursor();
  cursor.ActivateFilter(cursor.AddFilter("TWICE(Nr) >= 6"));
  // Doubled, the numbers are 2, 4, 6, 8 and 10; three of them reach 6.
  EXPECT_EQ(cursor.RecordCount(), 3);
  cursor.CloseCursor(false);
  // The handler is told TWICE, as the filter writes it, and not the declared spelling Twice.
  EXPECT_EQ(names, std::set<std::u16string>{u"TWICE"});
}

// A handler that raises fails the statement that calls it, as any failed
// statement fails: with the handler's message, nothing changed since the
// last commit point; never a NULL written in the function's place. A filter
// that calls it fails alike.
TEST_F(CustomFunctionsTest, ARaisingHandlerFailsTheStatement) {
  Instance().SetActive(false);
  Functions()
      .CreateFunction(dataset::ftInteger, u"Boom")
      ->Params()
      .CreateFunctionParam(dataset::ftInteger);
  // Zero means no failure: the count is raised before it is compared, so the first call is 1.
  std::int32_t failAt = 0;
  std::int32_t calls = 0;
  Instance().Events().SetOnCustomFunction([&](dataset::TObject*, const std::u16string&,
                                              TMORVATParams* Params, dataset::Variant& Result) {
    // The count goes on across statements, so it is set back to 0 before each later statement that
    // should fail at a given call.
    if (++calls == failAt) throw rtl::Exception("Boom!");
    Result = Params->Items(0)->AsInteger() * 10;
  });
  MakeTable("Tal", {mtest::FieldOf("Nr", dtInteger)}, {}, 4,
            [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
              Cursor.PutField(1, Record, &N);
            });
  // Reads the table through a query of its own that does not call Boom, so looking at the rows
  // does not disturb the count.
  const auto numbers = [&] {
    TMORVATQuery query(nullptr);
    query.SetDatabaseName(u"Data");
    rtl::TWideStringList lines;
    lines.SetText(u"SELECT Nr FROM Tal");
    query.SetSQL(lines);
    query.Open();
    std::vector<std::u16string> values;
    for (query.First(); !query.Eof(); query.Next())
      values.push_back(query.FieldByName(u"Nr")->IsNull() ? u"NULL"
                                                          : query.FieldByName(u"Nr")->AsString());
    return values;
  };
  const auto update = [&](const std::u16string& Sql) {
    TMORVATQuery query(nullptr);
    query.SetDatabaseName(u"Data");
    rtl::TWideStringList lines;
    lines.SetText(Sql);
    query.SetSQL(lines);
    // Only the engine's error is caught. A handler's exception that arrived in another form would
    // leave the lambda and fail the test.
    try {
      query.ExecSQL();
    } catch (const EMORVATEngineError& E) {
      EXPECT_EQ(E.ErrorCode(), ErrSQLExecution);
      return std::string(E.what());
    }
    // An empty text means that the statement succeeded; the searches for "Boom!" below then find
    // nothing and fail.
    return std::string();
  };

  // The very first call raises, so no row may be changed.
  failAt = 1;
  EXPECT_NE(update(u"UPDATE Tal SET Nr = Boom(Nr)").find("Boom!"), std::string::npos);
  EXPECT_EQ(numbers(), (std::vector<std::u16string>{u"1", u"2", u"3", u"4"}));
  // Failing at the third row, the two rows of the last commit point stay.
  calls = 0;
  // Calls 1 and 2 return 10 and 20, and the interval of 2 commits them; the third call raises, so
  // 3 and 4 keep their values.
  failAt = 3;
  EXPECT_NE(update(u"UPDATE Tal SET Nr = Boom(Nr) COMMIT INTERVAL 2").find("Boom!"),
            std::string::npos);
  EXPECT_EQ(numbers(), (std::vector<std::u16string>{u"10", u"20", u"3", u"4"}));
  calls = 0;
  // The first call succeeds, yet its row must not remain: the table still has four rows
  // afterwards.
  failAt = 2;
  EXPECT_NE(update(u"INSERT INTO Tal SELECT Boom(Nr) FROM Tal").find("Boom!"), std::string::npos);
  EXPECT_EQ(numbers(), (std::vector<std::u16string>{u"10", u"20", u"3", u"4"}));

  TMORVATCursor cursor(*Db().Handle());
  cursor.SetTableName("Tal");
  cursor.OpenCursor();
  calls = 0;
  failAt = 2;
  // Both steps stand in one block, as the test does not depend on which of them first calls the
  // function for the second record.
  EXPECT_THROW(
      {
        cursor.ActivateFilter(cursor.AddFilter("BOOM(Nr) >= 30"));
        cursor.RecordCount();
      },
      EMORVATEngineError);
  cursor.CloseCursor(false);
}

// The handler's value in the engine's form of the declared type.
TEST_F(CustomFunctionsTest, ResultsInTheDeclaredForm) {
  // The handler returns whatever is in here at the time of the call, so the loop can change the
  // result without installing a new handler.
  dataset::Variant value;
  Instance().Events().SetOnCustomFunction([&](dataset::TObject*, const std::u16string&,
                                              TMORVATParams*,
                                              dataset::Variant& Result) { Result = value; });
  auto text = [](std::size_t N, char C = 'x') { return dataset::Variant(std::u16string(N, C)); };
  auto le32 = [](std::int32_t V) {
    Bytes b(4);
    StoreLE<std::int32_t>(b.data(), V);
    return b;
  };
  auto le64f = [](double V) {
    Bytes b(8);
    StoreLE<double>(b.data(), V);
    return b;
  };
  // 512 characters and the terminator: the longest text that still goes through the type
  // conversion.
  Bytes terminated512(513, 'x');
  terminated512[512] = 0;
  // One character more, which is handed on whole and is therefore 514 bytes with its terminator.
  Bytes terminated513(514, 'x');
  terminated513[513] = 0;
  Bytes bcd(34, 0);  // 12.5 with four places: digits ...125000
  bcd[0] = 32;
  bcd[1] = 4;
  // Two digits a byte from index 2 on: thirteen zero bytes are 26 digits, then come 1 and 2 as
  // digits 27 and 28. The 5 follows as digit 29, the first of the four places that end at digit
  // 32.
  bcd[2 + 13] = 0x12;
  bcd[2 + 14] = 0x50;
  // 2021-01-03 is day 737,793 counting 0001-01-01 as day 1.
  const dataset::Variant date = dataset::Variant::FromDate(rtl::EncodeDate(2021, 1, 3));
  struct TCase {
    const char* Why;
    dataset::Variant Value;
    TMORVATDataType Type;
    TMORVATSubType SubType;
    Bytes Expected;  // empty: no value
  };
  // The cases sit on the borders of the rules: text of 512 and 513, values without an engine form,
  // and values that do not convert. Currency is given in ten-thousandths, so 125000 is 12.5. The
  // timestamp is the day number times the 86,400,000 milliseconds of a day, while the date is the
  // day number alone.
  const std::vector<TCase> cases = {
      {"string of 512", text(512), dtString, sbNone, terminated512},
      {"string of 513 whole", text(513), dtString, sbNone, terminated513},
      {"integer from 12", dataset::Variant(u"12"), dtInteger, sbNone, le32(12)},
      {"integer from letters", dataset::Variant(u"ab"), dtInteger, sbNone, {}},
      {"float from 7", dataset::Variant(7), dtFloat, sbNone, le64f(7.0)},
      {"null", dataset::Variant::Null(), dtInteger, sbNone, {}},
      {"unassigned", dataset::Variant(), dtInteger, sbNone, {}},
      {"currency as BCD", dataset::Variant::FromCurrency(125000), dtBCD, sbNone, bcd},
      {"currency as money", dataset::Variant::FromCurrency(125000), dtFloat, sbMoney, le64f(12.5)},
      {"date as timestamp", date, dtTimestamp, sbNone, le64f(737793.0 * 86400000.0)},
      {"date as date", date, dtDate, sbNone, le32(737793)},
      {"text over 512 for an integer", text(600, '1'), dtInteger, sbNone, {}},
      {"date not finite",
       dataset::Variant::FromDate(std::numeric_limits<double>::infinity()),
       dtTimestamp,
       sbNone,
       {}},
      {"date after year 9999", dataset::Variant::FromDate(3.0e6), dtTimestamp, sbNone, {}},
      {"memo result", dataset::Variant(u"abc"), dtBlob, sbMemo, Bytes{'a', 'b', 'c', 0}},
      {"BLOB result", dataset::Variant(u"abc"), dtBlob, sbNone, Bytes{'a', 'b', 'c'}},
      {"BLOB of a number", dataset::Variant(3), dtBlob, sbNone, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Why);
    value = c.Value;
    // Starts at -1 so that a call which leaves the size untouched is not taken for one that
    // reports no value.
    std::int32_t size = -1;
    TMORVATMemoryPtr buffer;
    // Called directly with no arguments, past the expression parser, so F needs no declaration;
    // type and subtype come from the case.
    Engine().CustomFunction("F", 0, nullptr, nullptr, nullptr, c.Type, c.SubType, size, buffer);
    if (c.Expected.empty()) {
      EXPECT_EQ(size, 0);
      EXPECT_EQ(buffer, nullptr);
      continue;
    }
    // Asserted and not just expected, because the bytes are read through this pointer and up to
    // this size below.
    ASSERT_NE(buffer, nullptr);
    ASSERT_EQ(size, static_cast<std::int32_t>(c.Expected.size()));
    const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
    EXPECT_EQ(Bytes(bytes, bytes + size), c.Expected);
  }

  // A raising handler's exception passes the bridge unchanged.
  Instance().Events().SetOnCustomFunction([](dataset::TObject*, const std::u16string&,
                                             TMORVATParams*,
                                             dataset::Variant&) { throw rtl::Exception("fejl"); });
  std::int32_t size = 0;
  TMORVATMemoryPtr buffer;
  // Here the handler's own exception type must arrive, whereas a failing SQL statement reports an
  // engine error that carries the message.
  EXPECT_THROW(
      Engine().CustomFunction("F", 0, nullptr, nullptr, nullptr, dtInteger, sbNone, size, buffer),
      rtl::Exception);
  // The result is converted only after the handler returns, so a raise leaves the caller without a
  // buffer.
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace custom_functions_test
