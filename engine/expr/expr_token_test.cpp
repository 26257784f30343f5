/*
 * Tests the expression node through its public calls: the value buffer, argument slots, the
 * bitmap, the three kinds of copy, comparison, parameter passing and the packed byte form. Tests
 * on the value write raw bytes through Value() and read them back, so they depend on little-endian
 * loads and stores and on the buffer sizes they set first. The packing tests start from byte
 * images built here, one written out as a table and one assembled item by item, and check both
 * directions against them. Damaged images are made by overwriting known offsets in a good one and
 * comparing the error code that is raised.
 */
#include "engine/expr/expr_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/bcd.h"
#include "engine/base/byte_order.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

using mtest::AppendBytes;
using mtest::AppendItem;
using mtest::RaisedCode;

// Stops at the first byte that is not zero. A Count of 0 gives true without reading Bytes at all.
bool AllZero(const std::uint8_t* Bytes, std::size_t Count) {
  for (std::size_t i = 0; i < Count; ++i) {
    if (Bytes[i] != 0) return false;
  }
  return true;
}

// Walks one node through growing, shrinking and freeing, in an order that matters: each step
// starts from the size the last one left. The two setters differ when asked for less.
// SetValueBufferSize(1500) leaves 2000 bytes in place, while SetDataSize(10) brings the buffer
// back to 1024.
TEST(ExprTokenTest, ValueBufferFollowsTheSizeRule) {
  TMORVATExprToken node;
  EXPECT_EQ(node.ValueBufferSize(), 1024);
  EXPECT_TRUE(AllZero(node.Value(), 1024));
  EXPECT_EQ(node.OptimizeNumber(), -1);
  // Marks the last byte of the first 1024, the one most easily lost when the buffer is moved to a
  // larger or smaller block. It is checked again after both moves.
  node.Value()[1023] = 7;

  node.SetDataSize(2000);
  EXPECT_EQ(node.ValueBufferSize(), 2000);
  EXPECT_EQ(node.Value()[1023], 7) << "growth keeps the contents";
  // 2000 minus the 1024 old bytes leaves 976 new ones, which must not show what the memory held
  // before.
  EXPECT_TRUE(AllZero(node.Value() + 1024, 976)) << "and zero-fills the rest";

  node.SetValueBufferSize(1500);
  EXPECT_EQ(node.ValueBufferSize(), 2000) << "a buffer above 1024 never shrinks";

  node.SetDataSize(10);
  EXPECT_EQ(node.DataSize(), 10);
  EXPECT_EQ(node.ValueBufferSize(), 1024) << "a small size shrinks the buffer back to 1024";
  EXPECT_EQ(node.Value()[1023], 7);

  // A node keeps its buffer at size 0, so that fixed-width values can always
  // be written; only an explicit request of 0 frees it.
  node.SetDataSize(0);
  ASSERT_NE(node.Value(), nullptr);
  EXPECT_EQ(node.ValueBufferSize(), 1024);
  node.SetValueBufferSize(0);
  EXPECT_EQ(node.Value(), nullptr);
  EXPECT_EQ(node.ValueBufferSize(), 0);
}

// The buffer's memory is taken on first use; until then every operation
// sees the zeros it stands for.
TEST(ExprTokenTest, ValueBufferNotYetMadeHoldsZeros) {
  // Packed into bytes that held something else.
  TMORVATExprToken untouched;
  untouched.SetDataType(dtFloat);
  untouched.SetDataSize(8);
  // 200 bytes are more than the node needs (111 fixed plus 8 of value, so 119), and they are
  // filled with 0xEE. Packing therefore has to write the eight zeros itself and cannot rely on a
  // freshly grown vector being zero.
  std::vector<std::uint8_t> packed(200, 0xEE);
  untouched.CopyToBuffer(packed, 0);
  // With an empty literal and column name the value item starts at 37: literal 4, kind 5, operator
  // 5, optimise level 5, column name 4, column number 6 and DataSize 8 bytes. Its length takes
  // four bytes, so the value begins at 41.
  EXPECT_EQ(LoadLE<std::uint32_t>(&packed[37]), 8u) << "the value item's length";
  EXPECT_TRUE(AllZero(&packed[41], 8));

  // Copied over a value.
  TMORVATExprToken copy;
  // Fills all 1024 bytes although the source value has only 8, so the copy must clear the whole
  // buffer and not just the first DataSize bytes.
  std::memset(copy.Value(), 0x5A, 1024);
  copy.CopyValue(untouched);
  EXPECT_TRUE(AllZero(copy.Value(), 1024));

  // Compared with a zero value.
  TMORVATExprToken a, b;
  for (TMORVATExprToken* node : {&a, &b}) {
    node->SetTokenType(etCONST);
    node->SetDataType(dtInteger);
    node->SetDataSize(4);
  }
  // Calling Value() gives b its memory, while a still has none. The comparison has to treat the
  // missing buffer as four zero bytes. Calling Value() on a here would defeat the test.
  StoreLE<std::int32_t>(b.Value(), 0);
  EXPECT_TRUE(a.Compare(b));
  EXPECT_TRUE(untouched.CompareValue("\0\0\0\0\0\0\0\0", 8));

  // Grown.
  TMORVATExprToken grown;
  grown.SetDataSize(3000);
  // Nothing has called Value() on this node yet, so the size has to be known before the memory
  // exists.
  EXPECT_EQ(grown.ValueBufferSize(), 3000);
  EXPECT_TRUE(AllZero(grown.Value(), 3000));
}

// Node memory and 1024-byte buffers are kept for the next nodes of the
// thread, which must start as new ones, whatever the last user left there.
TEST(ExprTokenTest, NodesMadeFromFreedOnesStartClean) {
  // The nodes of a round are freed when its vector goes out of scope, so only the second and third
  // rounds can be given used memory. The checks come first in the inner loop, and the lines after
  // them dirty every field that was checked.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<TMORVATExprToken>> nodes;
    for (int i = 0; i < 200; ++i) {
      auto node = std::make_unique<TMORVATExprToken>();
      ASSERT_EQ(node->ValueBufferSize(), 1024);
      ASSERT_TRUE(AllZero(node->Value(), 1024));
      ASSERT_EQ(node->DataSize(), 0);
      ASSERT_EQ(node->OptimizeNumber(), -1);
      ASSERT_EQ(node->ArgumentCount(), 0);
      ASSERT_TRUE(node->TokenLiteral().empty());
      std::memset(node->Value(), 0xAB, 1024);
      node->SetTokenLiteral(std::string(100, 'x'));
      node->SetDataSize(4);
      node->SetOptimizeNumber(7);
      // The node is its own argument, at slot 3, so the slot list grows to four entries. Argument
      // links are not owned, so freeing the node does not free it a second time.
      node->SetArgumentExpToken(3, node.get());
      nodes.push_back(std::move(node));
    }
  }
}

// A node may be freed on another thread than the one that made it; each
// thread gives the memory it kept back when it ends (the sanitizer build
// reports it as a leak otherwise).
TEST(ExprTokenTest, NodesFreedOnAnotherThread) {
  // The vector is shared by three threads without a lock. That works because each join() finishes
  // before the next thread starts, so no two of them touch it at once.
  std::vector<std::unique_ptr<TMORVATExprToken>> made(50);
  std::thread maker([&made] {
    for (auto& node : made) {
      node = std::make_unique<TMORVATExprToken>();
      // Takes the buffer on the maker thread and leaves a nonzero byte in it, which would show up
      // later if the buffer were handed out again uncleared.
      node->Value()[0] = 1;
    }
  });
  maker.join();
  std::thread freer([&made] {
    for (auto& node : made)
      node.reset();
    // Made after the 50 nodes were freed on this same thread, so it can be given one of their
    // blocks. It must still read as zeros.
    auto another = std::make_unique<TMORVATExprToken>();
    EXPECT_TRUE(AllZero(another->Value(), 1024));
  });
  freer.join();
  // Made on the main thread once both others have ended, to show that their exit leaves node
  // creation working here.
  auto mine = std::make_unique<TMORVATExprToken>();
  EXPECT_TRUE(AllZero(mine->Value(), 1024));
}

// Setting a slot past the end extends the list up to that index and fills the gap with null, so
// after slots 0, 1 and 5 the count is 6 and 2 to 4 are null. Reading outside the list, below or
// above, gives null and no error. The argument nodes here are on the stack, so a node must never
// delete its arguments.
TEST(ExprTokenTest, ArgumentSlotsGrowWithNilEntries) {
  TMORVATExprToken node, a, b, c;
  node.SetArgumentExpToken(0, &a);
  node.SetArgumentExpToken(1, &b);
  node.SetArgumentExpToken(5, &c);
  ASSERT_EQ(node.ArgumentCount(), 6);
  EXPECT_EQ(node.GetArgumentExpToken(1), &b);
  for (int i = 2; i <= 4; ++i)
    EXPECT_EQ(node.GetArgumentExpToken(i), nullptr) << i;
  EXPECT_EQ(node.GetArgumentExpToken(5), &c);
  EXPECT_EQ(node.GetArgumentExpToken(6), nullptr);
  EXPECT_EQ(node.GetArgumentExpToken(-1), nullptr);
}

// CheckBitmap returns true only when the call made the bitmap. A second call returns false and
// keeps the same object, so a pointer from Bitmap() stays good until FreeBitmap, after which
// Bitmap() is null again.
TEST(ExprTokenTest, BitmapIsMadeOnDemand) {
  TMORVATExprToken node;
  EXPECT_EQ(node.Bitmap(), nullptr);
  EXPECT_TRUE(node.CheckBitmap());
  TMORVATSparseBitmap* bitmap = node.Bitmap();
  ASSERT_NE(bitmap, nullptr);
  EXPECT_FALSE(node.CheckBitmap());
  EXPECT_EQ(node.Bitmap(), bitmap);
  node.FreeBitmap();
  EXPECT_EQ(node.Bitmap(), nullptr);
}

// A node with every field set to a value of its own.
void FillNode(TMORVATExprToken& Node, TMORVATBaseObject& Object, TMORVATExprToken& Link,
              const TMORVATFunctionDefinition& Function) {
  Node.SetTokenLiteral("Amount");
  Node.SetTokenType(etFIELD);
  Node.SetTokenOperator(eoNOTDEFINED);
  Node.SetOptimizeLevel(olPartial);
  Node.SetOptimizeNumber(17);
  Node.SetOptimizeCount(3);
  Node.SetOptimizeCost(1234567890123);
  Node.SetLevel(2);
  Node.SetFieldName("Amount");
  Node.SetFieldNumber(4);
  Node.SetSourceAlias("Orders");
  Node.SetDataSource(&Object);
  Node.SetSourceObject(&Object);
  Node.SetIsParameter(true);
  Node.SetDataSize(8);
  // Has to come after SetDataSize(8), because a small data size brings the buffer back to 1024
  // bytes. In the other order the write to byte 2999 below would fall outside the buffer.
  Node.SetValueBufferSize(3000);
  Node.Value()[2999] = 0x5A;
  StoreLE<double>(Node.Value(), 2.5);
  Node.SetIsNull(false);
  Node.SetInvalidValue(true);
  Node.SetPartialLength(5);
  Node.SetCaseInsensitive(true);
  Node.SetDescending(true);
  Node.SetDataType(dtFloat);
  Node.SetSubType(sbMoney);
  Node.SetDataDecimals(2);
  Node.SetLine(7);
  Node.SetColumn(9);
  Node.SetUpperExpToken(&Link);
  Node.SetLeftExpToken(&Link);
  Node.SetRightExpToken(&Link);
  Node.SetParamExpToken(&Link);
  // Uses slot 1 and leaves slot 0 null, so a copy has to carry over both the gap and the count of
  // 2.
  Node.SetArgumentExpToken(1, &Link);
  Node.SetLeftPackOffset(111);
  Node.SetRightPackOffset(222);
  Node.SetArgumentsPackOffset(333);
  Node.SetFunctionDefinition(&Function);
  Node.CheckBitmap();
}

// Checks the three groups separately. Copy takes the node's own description, its whole value
// buffer and its links. It leaves line, column, optimise number, parameter link, pack offsets,
// function definition and bitmap at the defaults of a new node. CopyValue takes just the value and
// its type. A field added to the node needs a place in one of these groups, and in FillNode.
TEST(ExprTokenTest, CopyTakesTheNodeButNotItsPlaceOrBookkeeping) {
  TMORVATBaseObject object;
  TMORVATExprToken link, source, copy;
  TMORVATFunctionDefinition function;
  FillNode(source, object, link, function);
  copy.Copy(source);

  EXPECT_EQ(copy.TokenLiteral(), "Amount");
  EXPECT_EQ(copy.TokenType(), etFIELD);
  EXPECT_EQ(copy.OptimizeLevel(), olPartial);
  EXPECT_EQ(copy.OptimizeCount(), 3);
  EXPECT_EQ(copy.OptimizeCost(), 1234567890123);
  EXPECT_EQ(copy.Level(), 2);
  EXPECT_EQ(copy.FieldName(), "Amount");
  EXPECT_EQ(copy.FieldNumber(), 4);
  EXPECT_EQ(copy.SourceAlias(), "Orders");
  EXPECT_EQ(copy.DataSource(), &object);
  EXPECT_EQ(copy.SourceObject(), &object);
  EXPECT_TRUE(copy.IsParameter());
  // DataSize is only 8, so a copy sized by DataSize would have 1024 bytes and lose the mark at
  // 2999.
  EXPECT_EQ(copy.ValueBufferSize(), 3000) << "the whole buffer, resized to the other's";
  EXPECT_EQ(copy.Value()[2999], 0x5A);
  EXPECT_EQ(LoadLE<double>(copy.Value()), 2.5);
  EXPECT_TRUE(copy.InvalidValue());
  EXPECT_EQ(copy.PartialLength(), 5);
  EXPECT_TRUE(copy.CaseInsensitive());
  EXPECT_TRUE(copy.Descending());
  EXPECT_EQ(copy.DataType(), dtFloat);
  EXPECT_EQ(copy.SubType(), sbMoney);
  EXPECT_EQ(copy.DataSize(), 8);
  EXPECT_EQ(copy.DataDecimals(), 2);
  EXPECT_EQ(copy.UpperExpToken(), &link);
  EXPECT_EQ(copy.LeftExpToken(), &link);
  EXPECT_EQ(copy.RightExpToken(), &link);
  ASSERT_EQ(copy.ArgumentCount(), 2);
  EXPECT_EQ(copy.GetArgumentExpToken(0), nullptr);
  EXPECT_EQ(copy.GetArgumentExpToken(1), &link) << "the argument nodes are shared";

  // From here on every value is what a new node has, although the source had all of them set. Pack
  // offsets, for instance, describe the source's place in one buffer and would mislead in a copy.
  EXPECT_EQ(copy.OptimizeNumber(), -1);
  EXPECT_EQ(copy.Line(), 0);
  EXPECT_EQ(copy.Column(), 0);
  EXPECT_EQ(copy.ParamExpToken(), nullptr);
  EXPECT_EQ(copy.LeftPackOffset(), 0);
  EXPECT_EQ(copy.RightPackOffset(), 0);
  EXPECT_EQ(copy.ArgumentsPackOffset(), 0);
  EXPECT_EQ(copy.FunctionDefinition(), nullptr);
  EXPECT_EQ(copy.Bitmap(), nullptr);

  // CopyValue brings the number, its type, size, scale and the invalid flag, but no literal and no
  // links, so the receiving node keeps its place in its own tree.
  TMORVATExprToken value;
  value.CopyValue(source);
  EXPECT_EQ(LoadLE<double>(value.Value()), 2.5);
  EXPECT_EQ(value.DataType(), dtFloat);
  EXPECT_EQ(value.SubType(), sbMoney);
  EXPECT_EQ(value.DataSize(), 8);
  EXPECT_EQ(value.DataDecimals(), 2);
  EXPECT_TRUE(value.InvalidValue());
  EXPECT_TRUE(value.TokenLiteral().empty());
  EXPECT_EQ(value.LeftExpToken(), nullptr);
}

// CopyAttributes takes type, sub-type, scale and the invalid flag, but sets the node to NULL and
// drops the other's size of 40. Strings and memos come out with size 1, which holds just the zero
// terminator of an empty text. The other types listed come out with size 0.
TEST(ExprTokenTest, CopyAttributesMakesATypedNull) {
  struct Case {
    TMORVATDataType type;
    TMORVATSubType subType;
    std::int32_t size;
  };
  const Case cases[] = {
      {dtString, sbNone, 1},  {dtBlob, sbMemo, 1}, {dtBlob, sbGraphic, 0},
      {dtInteger, sbNone, 0}, {dtBCD, sbNone, 0},  {dtTimestamp, sbNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TMORVATExprToken other, marker;
    other.SetDataType(c.type);
    other.SetSubType(c.subType);
    other.SetDataSize(40);
    other.SetDataDecimals(3);
    other.SetInvalidValue(true);
    marker.SetDataSize(20);
    // Leaves old bytes in the node, so the zero check at the end proves that the former value was
    // cleared and not merely flagged as NULL.
    std::memset(marker.Value(), 0x11, 20);
    marker.CopyAttributes(other);
    EXPECT_TRUE(marker.IsNull());
    EXPECT_TRUE(marker.InvalidValue());
    EXPECT_EQ(marker.DataType(), c.type);
    EXPECT_EQ(marker.SubType(), c.subType);
    EXPECT_EQ(marker.DataDecimals(), 3);
    EXPECT_EQ(marker.DataSize(), c.size);
    EXPECT_TRUE(AllZero(marker.Value(), 1024));
  }
}

TEST(ExprTokenTest, CompareLooksAtTheNodeNotItsLinks) {
  // Sets up both sides alike, so that the single change a case makes to b is the only difference
  // between them.
  auto constant = [](TMORVATExprToken& Node) {
    Node.SetTokenType(etCONST);
    Node.SetFieldName("Qty");
    Node.SetSourceAlias("Orders");
    Node.SetDataType(dtInteger);
    Node.SetDataSize(4);
    StoreLE<std::int32_t>(Node.Value(), 5);
  };
  struct Case {
    const char* what;
    std::function<void(TMORVATExprToken&)> change;
    bool same;
  };
  TMORVATExprToken link;
  // The rows that stay equal show what Compare ignores: letter case in names, the literal, the
  // position in the source text, links and arguments. Since links do not count, two nodes with
  // different children can compare equal, and a caller that compares trees has to walk the
  // children itself. The last row changes byte 4 of a four-byte value, which lies beyond DataSize.
  const Case cases[] = {
      {"nothing", [](TMORVATExprToken&) {}, true},
      {"name case", [](TMORVATExprToken& N) { N.SetFieldName("QTY"); }, true},
      {"alias case", [](TMORVATExprToken& N) { N.SetSourceAlias("ORDERS"); }, true},
      {"literal", [](TMORVATExprToken& N) { N.SetTokenLiteral("5"); }, true},
      {"line", [](TMORVATExprToken& N) { N.SetLine(3); }, true},
      {"links", [&](TMORVATExprToken& N) { N.SetLeftExpToken(&link); }, true},
      {"arguments", [&](TMORVATExprToken& N) { N.SetArgumentExpToken(0, &link); }, true},
      {"kind", [](TMORVATExprToken& N) { N.SetTokenType(etFIELD); }, false},
      {"operator", [](TMORVATExprToken& N) { N.SetTokenOperator(eoEQ); }, false},
      {"name", [](TMORVATExprToken& N) { N.SetFieldName("Qtx"); }, false},
      {"alias", [](TMORVATExprToken& N) { N.SetSourceAlias("Order"); }, false},
      {"partial length", [](TMORVATExprToken& N) { N.SetPartialLength(2); }, false},
      {"case flag", [](TMORVATExprToken& N) { N.SetCaseInsensitive(true); }, false},
      {"descending", [](TMORVATExprToken& N) { N.SetDescending(true); }, false},
      {"data type", [](TMORVATExprToken& N) { N.SetDataType(dtDate); }, false},
      {"sub-type", [](TMORVATExprToken& N) { N.SetSubType(sbAutoInc); }, false},
      {"size", [](TMORVATExprToken& N) { N.SetDataSize(8); }, false},
      {"scale", [](TMORVATExprToken& N) { N.SetDataDecimals(1); }, false},
      {"null flag", [](TMORVATExprToken& N) { N.SetIsNull(true); }, false},
      {"value", [](TMORVATExprToken& N) { StoreLE<std::int32_t>(N.Value(), 6); }, false},
      {"byte past the size", [](TMORVATExprToken& N) { N.Value()[4] = 1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMORVATExprToken a, b;
    constant(a);
    constant(b);
    c.change(b);
    EXPECT_EQ(a.Compare(b), c.same);
  }

  // Values count only between two constants.
  TMORVATExprToken a, b;
  a.SetTokenType(etFIELD);
  b.SetTokenType(etFIELD);
  a.SetDataSize(4);
  b.SetDataSize(4);
  // One column node now holds 1 and the other zeros, and they still compare equal.
  StoreLE<std::int32_t>(a.Value(), 1);
  a.SetIsNull(true);
  EXPECT_TRUE(a.Compare(b));
}

TEST(ExprTokenTest, CompareValueAgainstRecordValues) {
  struct Case {
    const char* what;
    TMORVATDataType type;
    std::vector<std::uint8_t> own;
    std::vector<std::uint8_t> other;
    bool equal;
  };
  // The same amount, 12500, is stored with 2 and with 4 decimals. The two must compare equal, so
  // BCD values are compared as numbers and not byte by byte.
  std::vector<std::uint8_t> bcd125(BcdSize), bcd1250(BcdSize), bcd13(BcdSize);
  CurrencyToBcd(2, bcd125.data(), 12500);
  CurrencyToBcd(4, bcd1250.data(), 12500);
  CurrencyToBcd(2, bcd13.data(), 13000);
  std::vector<std::uint8_t> damaged = bcd125;
  damaged[2] = 0xAA;  // a digit above 9
  // Booleans are compared by truth, so 1 and 0xFFFF are equal. The high-byte rows fail if only
  // part of an integer is compared. A BCD with a bad digit is simply unequal and raises nothing.
  // The time, bytes and varbytes rows give false even for identical bytes.
  const Case cases[] = {
      {"string", dtString, {'a', 'b', 0}, {'a', 'b', 0}, true},
      {"string other text", dtString, {'a', 'b', 0}, {'a', 'c', 0}, false},
      {"blob", dtBlob, {1, 2, 3}, {1, 2, 3}, true},
      {"integer", dtInteger, {1, 2, 3, 4}, {1, 2, 3, 4}, true},
      {"integer high byte", dtInteger, {1, 2, 3, 4}, {1, 2, 3, 5}, false},
      {"date", dtDate, {9, 0, 0, 0}, {9, 0, 0, 0}, true},
      {"smallint", dtSmallInt, {0xFF, 0xFF}, {0xFF, 0xFF}, true},
      {"word", dtWord, {1, 0}, {2, 0}, false},
      {"boolean true values", dtBoolean, {1, 0}, {0xFF, 0xFF}, true},
      {"boolean true and false", dtBoolean, {1, 0}, {0, 0}, false},
      {"largeint", dtLargeInt, {1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1}, true},
      {"largeint high byte", dtLargeInt, {1, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 2}, false},
      {"BCD scales differ", dtBCD, bcd125, bcd1250, true},
      {"BCD values differ", dtBCD, bcd125, bcd13, false},
      {"BCD damaged", dtBCD, bcd125, damaged, false},
      {"time", dtTime, {1, 2, 3, 4}, {1, 2, 3, 4}, false},
      {"bytes", dtBytes, {1, 2}, {1, 2}, false},
      {"varbytes", dtVarBytes, {1, 2}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMORVATExprToken node;
    node.SetDataType(c.type);
    // Must come before the copy, since it sets how many bytes of the value count. CompareValue
    // also uses it to decide whether strings and BLOBs can be equal at all.
    node.SetDataSize(static_cast<std::int32_t>(c.own.size()));
    std::memcpy(node.Value(), c.own.data(), c.own.size());
    EXPECT_EQ(node.CompareValue(c.other.data(), static_cast<std::int32_t>(c.other.size())),
              c.equal);
  }

  TMORVATExprToken node;
  node.SetDataType(dtFloat);
  node.SetDataSize(8);
  StoreLE<double>(node.Value(), 1.5);
  std::uint8_t value[8];
  StoreLE<double>(value, 1.5);
  EXPECT_TRUE(node.CompareValue(value, 8));
  // The buffer still holds the double 1.5, so this shows that a timestamp is compared by its eight
  // bytes in the same way as a float.
  node.SetDataType(dtTimestamp);
  EXPECT_TRUE(node.CompareValue(value, 8));

  // Strings and BLOBs equal only at the node's size.
  TMORVATExprToken text;
  text.SetDataType(dtString);
  text.SetDataSize(3);
  std::memcpy(text.Value(), "ab", 3);
  EXPECT_FALSE(text.CompareValue("ab\0\0", 4));
}

TEST(ExprTokenTest, ParameterValues) {
  // A string of 512 characters stays a string; one of 513 travels as a memo.
  TMORVATExprToken text;
  text.SetDataType(dtString);
  text.SetSubType(sbFixed);
  // The size includes the terminator, so 513 means 512 characters. The fill below stops at 512 and
  // leaves the last byte at the buffer's initial zero.
  text.SetDataSize(513);
  std::memset(text.Value(), 'x', 512);
  EXPECT_EQ(text.GetParamDataType(), dtString);
  EXPECT_EQ(text.GetParamSubType(), sbFixed);
  EXPECT_EQ(text.GetParamDataSize(), 513);
  std::vector<std::uint8_t> slot(513, 0xEE);
  TMORVATMemoryPtr copy;
  text.GetParamData(slot.data(), copy);
  EXPECT_EQ(copy, nullptr);
  // Builds the string up to the first zero. The slot was filled with 0xEE, so this works only if
  // the terminator was copied too.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot.data())), std::string(512, 'x'));

  // One character more, 513 plus the terminator, crosses the limit. The same node now reports
  // itself as a memo with a fixed slot of 8 bytes: a four-byte length and a four-byte pointer. The
  // text itself is returned in copy.
  text.SetDataSize(514);
  std::memset(text.Value(), 'y', 513);
  EXPECT_EQ(text.GetParamDataType(), dtBlob);
  EXPECT_EQ(text.GetParamSubType(), sbMemo);
  EXPECT_EQ(text.GetParamDataSize(), 8);
  // The ninth byte is a guard that shows a write past the 8-byte slot.
  std::uint8_t blobSlot[9];
  std::memset(blobSlot, 0xEE, sizeof blobSlot);
  text.GetParamData(blobSlot, copy);
  EXPECT_EQ(LoadLE<std::int32_t>(blobSlot), 514) << "a long string's length holds its terminator";
  EXPECT_EQ(LoadLE<std::uint32_t>(blobSlot + 4), 0u) << "the pointer slot stays zero";
  EXPECT_EQ(blobSlot[8], 0xEE) << "nothing past the 8 bytes";
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy.get(), text.Value(), 514), 0);

  struct Case {
    TMORVATSubType subType;
    bool isNull;
    std::int32_t length;
  };
  // All three blobs hold the same six bytes. A memo's length leaves out the terminator and gives
  // 5, a graphic counts every byte and gives 6, and a NULL gives 0. The NULL comes last on purpose
  // of order: copy still holds the graphic's bytes then, so GetParamData has to reset it.
  for (const Case& c : {Case{sbMemo, false, 5}, Case{sbGraphic, false, 6}, Case{sbMemo, true, 0}}) {
    TMORVATExprToken blob;
    blob.SetDataType(dtBlob);
    blob.SetSubType(c.subType);
    blob.SetDataSize(6);
    std::memcpy(blob.Value(), "hello", 6);
    blob.SetIsNull(c.isNull);
    EXPECT_EQ(blob.GetParamDataSize(), 8);
    blob.GetParamData(blobSlot, copy);
    EXPECT_EQ(LoadLE<std::int32_t>(blobSlot), c.length);
    EXPECT_EQ(copy == nullptr, c.isNull);
    // The check above does not stop the test when it fails, so the pointer is tested again before
    // it is read.
    if (copy != nullptr) {
      EXPECT_EQ(std::memcmp(copy.get(), "hello", c.length), 0);
    }
  }

  TMORVATExprToken number;
  number.SetDataType(dtInteger);
  number.SetDataSize(4);
  StoreLE<std::int32_t>(number.Value(), -2);
  std::uint8_t numberSlot[4];
  number.GetParamData(numberSlot, copy);
  EXPECT_EQ(number.GetParamDataSize(), 4);
  EXPECT_EQ(LoadLE<std::int32_t>(numberSlot), -2);
}

// A case function is an UPPER or LOWER function node. It counts as one of a column only if its
// single argument is a column, so a text constant or a second argument rules it out. LIKE built as
// an extended operator is not a text search, and a null node gives false.
TEST(ExprTokenTest, NodePredicates) {
  mtest::Tree upperOfColumn(mtest::Func(eoUPPER, "UPPER", {mtest::Field("Name")}));
  mtest::Tree lowerOfText(mtest::Func(eoLOWER, "LOWER", {mtest::StrConst("x")}));
  mtest::Tree upperOfTwo(mtest::Func(eoUPPER, "UPPER", {mtest::Field("A"), mtest::Field("B")}));
  mtest::Tree search(mtest::Func(eoTEXTSEARCH, "TEXTSEARCH", {}));
  mtest::Tree notFunction(mtest::Ext(eoLIKE, "LIKE", {}));
  EXPECT_TRUE(IsCaseFunctionToken(upperOfColumn.Get()));
  EXPECT_TRUE(IsCaseFunctionOfColumn(upperOfColumn.Get()));
  EXPECT_TRUE(IsCaseFunctionToken(lowerOfText.Get()));
  EXPECT_FALSE(IsCaseFunctionOfColumn(lowerOfText.Get()));
  EXPECT_FALSE(IsCaseFunctionOfColumn(upperOfTwo.Get()));
  EXPECT_TRUE(IsTextSearchToken(search.Get()));
  EXPECT_FALSE(IsCaseFunctionToken(search.Get()));
  EXPECT_FALSE(IsTextSearchToken(notFunction.Get()));
  EXPECT_FALSE(IsCaseFunctionToken(nullptr));
}

// ---- The packed node

// One constant node, literal "1234", no column name, the integer 1234.
const std::vector<std::uint8_t> PackedConstant = {
    0x04, 0x00, 0x00, 0x00, '1',  '2',  '3',  '4',   // literal
    0x01, 0x00, 0x00, 0x00, 0x06,                    // kind: constant
    0x01, 0x00, 0x00, 0x00, 0x00,                    // operator
    0x01, 0x00, 0x00, 0x00, 0x00,                    // optimise level
    0x00, 0x00, 0x00, 0x00,                          // column name: empty
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00,              // column number
    0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // DataSize 4
    0x04, 0x00, 0x00, 0x00, 0xD2, 0x04, 0x00, 0x00,  // value 1234
    0x01, 0x00, 0x00, 0x00, 0x00,                    // not NULL
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // partial length
    0x01, 0x00, 0x00, 0x00, 0x00,                    // case-insensitive
    0x01, 0x00, 0x00, 0x00, 0x00,                    // descending
    0x01, 0x00, 0x00, 0x00, 0x06,                    // data type: integer
    0x01, 0x00, 0x00, 0x00, 0x00,                    // sub-type
    0x01, 0x00, 0x00, 0x00, 0x00,                    // scale
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // left offset
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // right offset
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // argument count
    0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // arguments offset
};

TEST(ExprTokenTest, PackedConstantNodeIs119Bytes) {
  // The node has 19 items, each with a four-byte length, which makes 76 bytes. The fixed-width
  // values add 35, giving 111 for an empty node. The literal 1234 and the four-byte integer add 4
  // each.
  ASSERT_EQ(PackedConstant.size(), 119u);
  mtest::Tree node(mtest::IntConst(1234));
  EXPECT_EQ(node->GetTotalPackSize(), 119);
  std::vector<std::uint8_t> buffer;
  EXPECT_EQ(node->CopyToBuffer(buffer, 0), 119);
  EXPECT_EQ(buffer, PackedConstant);

  // At a later position the buffer grows to exactly the end of the node.
  std::vector<std::uint8_t> later(10, 0xEE);
  // CopyToBuffer returns the position after the node, here 10 + 119 = 129, and not the number of
  // bytes written. The result can therefore be passed as the start of the next node.
  EXPECT_EQ(node->CopyToBuffer(later, 10), 129);
  EXPECT_EQ(node->PackPos(), 10);
  // Stops the test on a short buffer, because the range built from begin() + 10 below would
  // otherwise be invalid.
  ASSERT_EQ(later.size(), 129u);
  EXPECT_EQ(std::vector<std::uint8_t>(later.begin() + 10, later.end()), PackedConstant);

  // An empty value travels as an empty item.
  TMORVATExprToken empty;
  std::vector<std::uint8_t> emptyBuffer;
  EXPECT_EQ(empty.CopyToBuffer(emptyBuffer, 0), 111);
  EXPECT_EQ(LoadLE<std::uint32_t>(&emptyBuffer[37]), 0u) << "the value item's length";
}

// A node whose every packed item holds a value of its own.
std::vector<std::uint8_t> PackedDistinctNode(std::uint8_t Kind) {
  // Each AppendItem adds a four-byte length and the bytes, giving 131 bytes in all. The damage
  // test uses fixed offsets into this image, so changing the length of an item here means
  // adjusting the offsets there. Kind is written as given, in whichever numbering the caller
  // wants.
  std::vector<std::uint8_t> out;
  AppendItem(out, "UPPER(Name)");
  AppendItem(out, std::string(1, static_cast<char>(Kind)));
  AppendItem(out, "\x1F");                      // operator 31
  AppendItem(out, "\x02");                      // optimise level 2
  AppendItem(out, "Name");                      // column name
  // Numbers are stored low byte first. Items that contain zero bytes are given an explicit length,
  // because a plain literal would end at the first zero.
  AppendItem(out, std::string("\x34\x12", 2));  // column number 0x1234
  // DataSize 5 has to match the length of the value item that follows, or reading the node is
  // refused.
  AppendItem(out, std::string("\x05\x00\x00\x00", 4));
  AppendItem(out, std::string("ab\x00\xFF\x00", 5));  // value
  AppendItem(out, "\x01");                            // NULL
  AppendItem(out, std::string("\x07\x00\x00\x00", 4));
  AppendItem(out, "\x01");  // case-insensitive
  AppendItem(out, std::string("\x00", 1));
  AppendItem(out, "\x07");  // float
  AppendItem(out, "\x15");  // money
  AppendItem(out, "\x03");
  AppendItem(out, std::string("\x10\x02\x00\x00", 4));  // left 528
  AppendItem(out, std::string("\x00\x01\x00\x00", 4));  // right 256
  AppendItem(out, std::string("\x00\x00\x00\x00", 4));  // no arguments
  AppendItem(out, std::string("\x00\x00\x00\x00", 4));
  return out;
}

// The tests that unpack a node run on this engine fixture, while those that only pack one use
// plain TEST.
class PackedNodeTest : public mtest::EngineTest {};

TEST_F(PackedNodeTest, ReadsEveryItemIntoItsField) {
  const std::vector<std::uint8_t> packed = PackedDistinctNode(etFUNC);
  TMORVATExprToken node;
  // Gives the node four old argument slots, which reading a count of 0 has to remove.
  node.SetArgumentExpToken(3, &node);
  EXPECT_EQ(node.CopyFromBuffer(packed.data(), static_cast<std::int32_t>(packed.size()), 0),
            static_cast<std::int32_t>(packed.size()));
  EXPECT_EQ(node.TokenLiteral(), "UPPER(Name)");
  EXPECT_EQ(node.TokenType(), etFUNC);
  EXPECT_EQ(node.TokenOperator(), eoUPPER);
  EXPECT_EQ(node.OptimizeLevel(), olFull);
  EXPECT_EQ(node.FieldName(), "Name");
  EXPECT_EQ(node.FieldNumber(), 0x1234);
  EXPECT_EQ(node.DataSize(), 5);
  EXPECT_EQ(std::memcmp(node.Value(), "ab\0\xFF\0", 5), 0);
  EXPECT_TRUE(node.IsNull());
  EXPECT_EQ(node.PartialLength(), 7);
  EXPECT_TRUE(node.CaseInsensitive());
  EXPECT_FALSE(node.Descending());
  EXPECT_EQ(node.DataType(), dtFloat);
  EXPECT_EQ(node.SubType(), sbMoney);
  EXPECT_EQ(node.DataDecimals(), 3);
  EXPECT_EQ(node.LeftPackOffset(), 528);
  EXPECT_EQ(node.RightPackOffset(), 256);
  EXPECT_EQ(node.ArgumentCount(), 0) << "the count replaces the old arguments";
  EXPECT_EQ(node.UnpackPos(), 0);

  // Writing it again gives the same bytes.
  std::vector<std::uint8_t> again;
  // The node has no child links, yet offsets 528 and 256 come out again. CopyToBuffer writes the
  // offsets stored in the node and does not work them out from its links.
  node.CopyToBuffer(again, 0);
  EXPECT_EQ(again, packed);
}

// Both directions of the conversion are checked for each kind, first through the functions and
// then through a packed node. A constant, for example, is 6 in the current numbering and 5 in the
// old one. Writer and reader therefore have to use the same flag, or the node is read as another
// kind.
TEST_F(PackedNodeTest, KindsInTheOldNumbering) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t legacy;
  };
  const Case cases[] = {{etNULL, 0},    {etUNARY, 1},      {etBINARY, 2},
                        {etCOMPARE, 3}, {etEXTBINARY, 12}, {etFIELD, 4},
                        {etCONST, 5},   {etTUPLE, 6},      {etFUNC, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(ConvertTokenTypeToLegacy(c.kind), c.legacy);
    EXPECT_EQ(ConvertTokenTypeFromLegacy(c.legacy), c.kind);

    TMORVATExprToken node;
    node.SetTokenType(static_cast<TMORVATExprTokenType>(c.kind));
    std::vector<std::uint8_t> buffer;
    node.CopyToBuffer(buffer, 0, /*LegacyTokenTypes=*/true);
    // The literal is empty, so its length takes bytes 0 to 3, the kind's length 4 to 7, and the
    // kind itself is byte 8.
    EXPECT_EQ(buffer[8], c.legacy);
    EXPECT_EQ(node.TokenType(), c.kind) << "the node keeps its own kind";

    const std::vector<std::uint8_t> packed = PackedDistinctNode(c.legacy);
    TMORVATExprToken read;
    read.CopyFromBuffer(packed.data(), static_cast<std::int32_t>(packed.size()), 0,
                        /*LegacyTokenTypes=*/true);
    EXPECT_EQ(read.TokenType(), c.kind);
  }
  // 40500 is the last value that uses the old numbering and 40501 the first that does not.
  EXPECT_TRUE(UsesLegacyTokenTypes(40500));
  EXPECT_FALSE(UsesLegacyTokenTypes(40501));
}

TEST_F(PackedNodeTest, DamageIsRefusedWithoutReadingPastTheBuffer) {
  const std::vector<std::uint8_t> good = PackedDistinctNode(etFUNC);
  // Offsets of the items' lengths in the good node.
  constexpr std::size_t KindLength = 15, OperatorValue = 24, LevelValue = 29;
  constexpr std::size_t NumberLength = 38, SizeValue = 48, ValueLength = 52;
  // The arguments offset is the last item and takes 8 bytes. The four bytes before it are the
  // count.
  const std::size_t countValue = good.size() - 8 - 4;  // the argument count's value

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    // 15002 for bytes that end early or an item of another width, 11308 for
    // values no tree holds.
    TMORVATErrorCode code = ErrUncompressing;
  };
  const Case cases[] = {
      {"literal length past the end",
       [](std::vector<std::uint8_t>& B) { StoreLE<std::uint32_t>(&B[0], 0xFFFFFFFF); }},
      {"kind of two bytes",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::uint32_t>(&B[KindLength], 2); }},
      {"kind 9", [&](std::vector<std::uint8_t>& B) { B[KindLength + 4] = 9; }, ErrInvalidRequest},
      {"operator 110", [&](std::vector<std::uint8_t>& B) { B[OperatorValue] = 110; },
       ErrInvalidRequest},
      {"optimise level 3", [&](std::vector<std::uint8_t>& B) { B[LevelValue] = 3; },
       ErrInvalidRequest},
      {"column number of four bytes",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::uint32_t>(&B[NumberLength], 4); }},
      {"negative DataSize",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::int32_t>(&B[SizeValue], -5); },
       ErrInvalidRequest},
      {"value shorter than DataSize",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::int32_t>(&B[SizeValue], 6); }},
      {"value length past the end",
       [&](std::vector<std::uint8_t>& B) {
         // Both numbers are raised together so that they still agree, which leaves only the end of
         // the buffer to refuse them. Added to the value's position, 0x7FFFFFFF no longer fits 32
         // signed bits, so a check that adds first would overflow.
         StoreLE<std::int32_t>(&B[SizeValue], 0x7FFFFFFF);
         StoreLE<std::int32_t>(&B[ValueLength], 0x7FFFFFFF);
       }},
      {"negative argument count",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::int32_t>(&B[countValue], -1); },
       ErrInvalidRequest},
      {"more arguments than the whole buffer has nodes",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::int32_t>(&B[countValue], 1000); },
       ErrInvalidRequest},
      {"more arguments than the buffer holds",
       [&](std::vector<std::uint8_t>& B) { StoreLE<std::int32_t>(&B[countValue], 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh copy of the good image, so the damage of one case does not
    // reach the next.
    std::vector<std::uint8_t> damaged = good;
    c.damage(damaged);
    TMORVATExprToken node;
    EXPECT_EQ(RaisedCode([&] {
                node.CopyFromBuffer(damaged.data(), static_cast<std::int32_t>(damaged.size()), 0);
              }),
              c.code);
  }

  // Every cut of the node fails; the buffer is copied to exactly the cut so
  // that a read past it would be caught.
  for (std::size_t size = 0; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    TMORVATExprToken node;
    EXPECT_EQ(RaisedCode([&] {
                node.CopyFromBuffer(cut.data(), static_cast<std::int32_t>(cut.size()), 0);
              }),
              ErrUncompressing);
  }
  TMORVATExprToken node;
  // The bytes are intact here and only the start position of -1 is wrong. It raises the same code
  // as bytes that end early.
  EXPECT_EQ(RaisedCode([&] {
              node.CopyFromBuffer(good.data(), static_cast<std::int32_t>(good.size()), -1);
            }),
            ErrUncompressing);
}

// The sender fills all 2000 bytes with z and no terminator. After reading, a string or memo must
// end in zero, which costs it the last character, while a BLOB that is not text keeps all its
// bytes.
TEST_F(PackedNodeTest, TextFromAPeerStaysTerminated) {
  struct Case {
    TMORVATDataType type;
    TMORVATSubType subType;
    bool terminated;
  };
  const Case cases[] = {{dtString, sbNone, true}, {dtBlob, sbMemo, true}, {dtBlob, sbNone, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TMORVATExprToken source;
    source.SetDataType(c.type);
    source.SetSubType(c.subType);
    // A size above 1024 gives a buffer of exactly that size, with no spare zero behind the value.
    // The terminator therefore has to go into the last byte of the value, 1999.
    source.SetDataSize(2000);
    std::memset(source.Value(), 'z', 2000);
    std::vector<std::uint8_t> buffer;
    source.CopyToBuffer(buffer, 0);
    TMORVATExprToken node;
    node.CopyFromBuffer(buffer.data(), static_cast<std::int32_t>(buffer.size()), 0);
    EXPECT_EQ(node.ValueBufferSize(), 2000);
    EXPECT_EQ(node.Value()[1998], 'z');
    EXPECT_EQ(node.Value()[1999] == 0, c.terminated);
  }
}

}  // namespace
}  // namespace morvat
