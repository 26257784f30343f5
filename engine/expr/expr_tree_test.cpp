/*
 * These tests cover a family of free functions over TMORVATExprToken trees: packing to and
 * unpacking from bytes, copying, comparing, freeing, rendering as text, searching and joining
 * conditions. Trees come from the mtest builders and are mostly held in a Tree wrapper, whose
 * Ref() exposes the held pointer to functions that assign it. The packing tests check the bytes
 * against items written by hand, then unpack them and walk both trees side by side. Packing also
 * writes the computed offsets into the nodes of the source tree, so a rebuilt tree can be compared
 * with its source after packing.
 */
#include "engine/expr/expr_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/expr/expr_test_nodes.h"
#include "engine/storage/test_engine.h"

namespace morvat {
namespace {

using mtest::Binary;
using mtest::Ext;
using mtest::Field;
using mtest::Func;
using mtest::IntConst;
using mtest::Node;
using mtest::RaisedCode;
using mtest::StrConst;
using mtest::Tree;
using mtest::Unary;

// A tree with a node of every kind, each node with values of its own in the
// items that travel and in the fields that do not:
//
//   AND
//   ├─ NOT
//   │  └─ Name = 'abc'        (a compare node)
//   └─ OR
//      ├─ UPPER(Name) IN ('X', <tuple>)
//      └─ <null kind>
TMORVATExprToken* EveryKindTree() {
  // The field node mixes both groups: number 3, size 31 and the optimize level must survive
  // packing, while the alias must come back empty.
  TMORVATExprToken* name = Field("Name", dtString);
  name->SetFieldNumber(3);
  name->SetDataSize(31);
  name->SetSourceAlias("Customers");
  name->SetOptimizeLevel(olFull);
  TMORVATExprToken* abc = StrConst("abc");
  // The parameter and invalid-value flags are set to true here precisely because they are not
  // packed; ExpectPackedItemsRebuilt wants both false in the rebuilt tree.
  abc->SetIsParameter(true);
  abc->SetInvalidValue(true);
  TMORVATExprToken* compare = Binary(eoEQ, "=", name, abc, etCOMPARE);
  // Partial length and case sensitivity sit on the compare node, so a swapped or skipped item in
  // the byte stream shows up as a wrong value and not as a matching zero.
  compare->SetPartialLength(2);
  compare->SetCaseInsensitive(true);
  compare->SetDataType(dtBoolean);
  compare->SetDataSize(2);
  TMORVATExprToken* notNode = Unary(eoNOT, "NOT", compare);
  notNode->SetLine(4);
  notNode->SetColumn(9);

  TMORVATExprToken* upper = Func(eoUPPER, "UPPER", {Field("Name", dtString)});
  upper->SetDescending(true);
  TMORVATExprToken* x = StrConst("X");
  x->SetIsNull(true);
  // The tuple carries a BCD type with 2 decimals and the money sub-type, which gives the type,
  // sub-type and decimals items three different sources of error to reveal.
  TMORVATExprToken* tuple = Node(etTUPLE, eoTUPLE, "tuple");
  tuple->SetDataType(dtBCD);
  tuple->SetDataDecimals(2);
  tuple->SetSubType(sbMoney);
  TMORVATExprToken* in = Ext(eoIN, "IN", {upper, x, tuple});
  // A node of the null kind is still a real node with all its items, unlike a null pointer, which
  // packs as a zero offset.
  TMORVATExprToken* nullKind = Node(etNULL, eoNOTDEFINED, "");
  TMORVATExprToken* orNode = Binary(eoOR, "OR", in, nullKind);
  TMORVATExprToken* andNode = Binary(eoAND, "AND", notNode, orNode);
  andNode->SetOptimizeLevel(olPartial);
  return andNode;
}

// The 19 items of every node are the same, the tree has the same shape, and
// what does not travel is at its default in the rebuilt tree.
void ExpectPackedItemsRebuilt(const TMORVATExprToken* Source, const TMORVATExprToken* Rebuilt) {
  // The assertion leaves just this call when one side is null and the other is not, which protects
  // the dereferences below; the callers further up the recursion carry on with their other
  // children.
  ASSERT_EQ(Source == nullptr, Rebuilt == nullptr);
  if (Source == nullptr) return;
  SCOPED_TRACE(Source->TokenLiteral());
  EXPECT_EQ(Rebuilt->TokenLiteral(), Source->TokenLiteral());
  EXPECT_EQ(Rebuilt->TokenType(), Source->TokenType());
  EXPECT_EQ(Rebuilt->TokenOperator(), Source->TokenOperator());
  EXPECT_EQ(Rebuilt->OptimizeLevel(), Source->OptimizeLevel());
  EXPECT_EQ(Rebuilt->FieldName(), Source->FieldName());
  EXPECT_EQ(Rebuilt->FieldNumber(), Source->FieldNumber());
  EXPECT_EQ(Rebuilt->DataSize(), Source->DataSize());
  // As many bytes as the source's DataSize are compared, so what lies in a value buffer beyond the
  // declared size has no influence on the result.
  EXPECT_EQ(std::memcmp(Rebuilt->Value(), Source->Value(), Source->DataSize()), 0);
  EXPECT_EQ(Rebuilt->IsNull(), Source->IsNull());
  EXPECT_EQ(Rebuilt->PartialLength(), Source->PartialLength());
  EXPECT_EQ(Rebuilt->CaseInsensitive(), Source->CaseInsensitive());
  EXPECT_EQ(Rebuilt->Descending(), Source->Descending());
  EXPECT_EQ(Rebuilt->DataType(), Source->DataType());
  EXPECT_EQ(Rebuilt->SubType(), Source->SubType());
  EXPECT_EQ(Rebuilt->DataDecimals(), Source->DataDecimals());
  // The offsets are equal because PackExprTree stores them in the source nodes while it packs.
  // Calling this helper with a source that was not packed beforehand, or was changed since, would
  // compare stale offsets.
  EXPECT_EQ(Rebuilt->LeftPackOffset(), Source->LeftPackOffset());
  EXPECT_EQ(Rebuilt->RightPackOffset(), Source->RightPackOffset());
  EXPECT_EQ(Rebuilt->ArgumentCount(), Source->ArgumentCount());
  EXPECT_EQ(Rebuilt->ArgumentsPackOffset(), Source->ArgumentsPackOffset());

  // From here on the rebuilt node is held against fixed defaults and not against the source, since
  // the source was deliberately given other values in some of these fields.
  EXPECT_TRUE(Rebuilt->SourceAlias().empty());
  EXPECT_FALSE(Rebuilt->IsParameter());
  EXPECT_FALSE(Rebuilt->InvalidValue());
  EXPECT_EQ(Rebuilt->Line(), 0);
  EXPECT_EQ(Rebuilt->Column(), 0);
  // Parent links are not part of the bytes. A rebuilt tree has none until something walks it and
  // sets them, as the verifier's VerifyToken does.
  EXPECT_EQ(Rebuilt->UpperExpToken(), nullptr);

  ExpectPackedItemsRebuilt(Source->LeftExpToken(), Rebuilt->LeftExpToken());
  ExpectPackedItemsRebuilt(Source->RightExpToken(), Rebuilt->RightExpToken());
  // The count check above does not stop the test when it fails, so the loop is bounded by both
  // counts to stay inside the shorter argument list.
  for (std::int32_t i = 0; i < Source->ArgumentCount() && i < Rebuilt->ArgumentCount(); ++i)
    ExpectPackedItemsRebuilt(Source->GetArgumentExpToken(i), Rebuilt->GetArgumentExpToken(i));
}

// Every node's kind, in walk order.
void CollectKinds(const TMORVATExprToken* Tree, std::vector<int>& Kinds) {
  // Null children add nothing to the list. The order is the node itself, its left operand, its
  // right operand, then its arguments, which is what the expected list in EveryKindRoundTrips
  // spells out.
  if (Tree == nullptr) return;
  Kinds.push_back(Tree->TokenType());
  CollectKinds(Tree->LeftExpToken(), Kinds);
  CollectKinds(Tree->RightExpToken(), Kinds);
  for (std::int32_t i = 0; i < Tree->ArgumentCount(); ++i)
    CollectKinds(Tree->GetArgumentExpToken(i), Kinds);
}

// ---- Hand-written packed items

void Text(std::vector<std::uint8_t>& Out, std::string_view Value) {
  // A text item is a four-byte length, low byte first, followed by the characters without a
  // terminator: "UPPER" takes 4 + 5 = 9 bytes and an empty text takes 4.
  mtest::AppendItem(Out, Value);
}
void Byte(std::vector<std::uint8_t>& Out, std::uint8_t Value) {
  // Even a single byte carries the four-byte length in front of it, so each one takes 5 bytes of
  // the packed node.
  mtest::AppendBytes(Out, {1, 0, 0, 0, Value});
}
void Word(std::vector<std::uint8_t>& Out, std::uint16_t Value) {
  // The value goes out low byte first whatever the machine's own order: 2 becomes 02 00 00 00 02
  // 00, six bytes in all.
  mtest::AppendBytes(
      Out, {2, 0, 0, 0, static_cast<std::uint8_t>(Value), static_cast<std::uint8_t>(Value >> 8)});
}
void Long(std::vector<std::uint8_t>& Out, std::uint32_t Value) {
  // Eight bytes per number: an offset of 235 is written as 04 00 00 00 EB 00 00 00.
  mtest::AppendBytes(
      Out, {4, 0, 0, 0, static_cast<std::uint8_t>(Value), static_cast<std::uint8_t>(Value >> 8),
            static_cast<std::uint8_t>(Value >> 16), static_cast<std::uint8_t>(Value >> 24)});
}

// UPPER(Name): the function node at 0 (116 bytes), its argument at 116.
std::vector<std::uint8_t> PackedUpperOfName(std::uint8_t FunctionKind, std::uint8_t FieldKind) {
  // A node's 19 items come to 111 bytes when its three texts (literal, field name, value) are
  // empty, and each character of those texts adds one. Here that is 111 + 5 = 116. The two kinds
  // are parameters because the numbering of node kinds differs between the current and the old
  // format, while the rest of the bytes is the same.
  std::vector<std::uint8_t> out;
  Text(out, "UPPER");
  Byte(out, FunctionKind);
  Byte(out, 31);  // UPPER
  Byte(out, 0);
  Text(out, "");
  Word(out, 0);
  Long(out, 0);  // DataSize
  Text(out, "");
  Byte(out, 0);
  Long(out, 0);
  Byte(out, 0);
  Byte(out, 0);
  Byte(out, 1);  // string
  Byte(out, 0);
  Byte(out, 0);
  // Zero stands for an absent child. It cannot be mistaken for a real offset, because offset 0 is
  // where the root itself begins.
  Long(out, 0);    // no left operand
  Long(out, 0);    // no right operand
  Long(out, 1);    // one argument
  Long(out, 116);  // ... at 116
  // The argument's literal and field name are both "Name", so this node takes 111 + 4 + 4 = 119
  // bytes and the whole buffer 235.
  Text(out, "Name");
  Byte(out, FieldKind);
  Byte(out, 0);
  Byte(out, 0);
  Text(out, "Name");
  Word(out, 2);
  Long(out, 0);
  Text(out, "");
  Byte(out, 0);
  Long(out, 0);
  Byte(out, 0);
  Byte(out, 0);
  Byte(out, 1);
  Byte(out, 0);
  Byte(out, 0);
  Long(out, 0);
  Long(out, 0);
  Long(out, 0);
  Long(out, 0);
  return out;
}

// Builds the tree whose packed form PackedUpperOfName writes out. The two must be changed
// together: field number 2 and the string type here are the Word of 2 and the type byte of 1
// there.
TMORVATExprToken* UpperOfName() {
  TMORVATExprToken* name = Field("Name", dtString);
  name->SetFieldNumber(2);
  TMORVATExprToken* upper = Func(eoUPPER, "UPPER", {name});
  upper->SetDataType(dtString);
  return upper;
}

// Qty > 5: the comparison at 0 (114 bytes), Qty at 114 (121), 5 at 235 (116).
std::vector<std::uint8_t> PackedQtyAbove5() {
  // The nodes follow each other in walk order without gaps: the comparison takes 111 + 1 + 2 = 114
  // bytes, Qty 111 + 3 + 3 + 4 = 121 and the constant 111 + 1 + 4 = 116, together 351.
  std::vector<std::uint8_t> out;
  Text(out, ">");
  Byte(out, 2);  // binary
  Byte(out, 5);  // GT
  Byte(out, 0);
  Text(out, "");
  Word(out, 0);
  Long(out, 2);
  // The explicit length of 2 is needed because the text contains a zero byte, at which a plain
  // conversion from a character array would stop.
  Text(out, std::string("\x01\x00", 2));  // true
  Byte(out, 0);
  Long(out, 0);
  Byte(out, 0);
  Byte(out, 0);
  Byte(out, 4);  // boolean
  Byte(out, 0);
  Byte(out, 0);
  // The left operand begins right after its parent, at 114, and the right operand after the whole
  // left subtree, at 114 + 121 = 235.
  Long(out, 114);  // left operand
  Long(out, 235);  // right operand
  Long(out, 0);
  Long(out, 0);

  Text(out, "Qty");
  Byte(out, 5);  // column
  Byte(out, 0);
  Byte(out, 0);
  Text(out, "Qty");
  Word(out, 1);
  // DataSize and the length of the value item that follows say the same thing, 4 bytes for an
  // integer.
  Long(out, 4);
  Text(out, std::string("\x07\x00\x00\x00", 4));
  Byte(out, 0);
  Long(out, 0);
  Byte(out, 0);
  Byte(out, 0);
  Byte(out, 6);  // integer
  Byte(out, 0);
  Byte(out, 0);
  Long(out, 0);
  Long(out, 0);
  Long(out, 0);
  Long(out, 0);

  Text(out, "5");
  Byte(out, 6);  // constant
  Byte(out, 0);
  Byte(out, 0);
  Text(out, "");
  Word(out, 0);
  Long(out, 4);
  Text(out, std::string("\x05\x00\x00\x00", 4));
  Byte(out, 0);
  Long(out, 0);
  Byte(out, 0);
  Byte(out, 0);
  Byte(out, 6);
  Byte(out, 0);
  Byte(out, 0);
  Long(out, 0);
  Long(out, 0);
  Long(out, 0);
  Long(out, 0);
  return out;
}

// The tree for PackedQtyAbove5. Qty is given the value 7 and the comparison the value 1, so that
// the value item is checked on a column and on an operator node as well as on a constant.
TMORVATExprToken* QtyAbove5() {
  TMORVATExprToken* qty = Field("Qty");
  qty->SetFieldNumber(1);
  // The size is set before the value is written, so that Value() has its four bytes.
  qty->SetDataSize(4);
  StoreLE<std::int32_t>(qty->Value(), 7);
  TMORVATExprToken* above = Binary(eoGT, ">", qty, IntConst(5));
  above->SetDataType(dtBoolean);
  above->SetDataSize(2);
  above->Value()[0] = 1;
  return above;
}

class PackedTreeTest : public mtest::EngineTest {
 protected:
  // Unpacks a copy of exactly the given bytes, so that a read past them is
  // caught, and returns the engine error code (0 for none).
  static TMORVATErrorCode UnpackCode(const std::vector<std::uint8_t>& Bytes, bool Legacy = false) {
    // The vector is copied so that its heap block ends with the last packed byte. A memory checker
    // can then notice a read of even one byte beyond it.
    std::vector<std::uint8_t> exact(Bytes);
    TMORVATExprToken* tree = nullptr;
    const TMORVATErrorCode code = RaisedCode([&] {
      // An empty vector may return a null data pointer, and a null pointer means "no tree" to
      // UnpackExprTree whatever the size. The empty literal keeps the pointer non-null.
      UnpackExprTree(exact.empty() ? reinterpret_cast<const std::uint8_t*>("") : exact.data(),
                     static_cast<std::int32_t>(exact.size()), tree, Legacy);
    });
    if (code != 0) {
      // A failed unpacking must leave the caller's variable null, with no half-built tree in it.
      EXPECT_EQ(tree, nullptr);
    }
    FreeExprTree(tree);
    return code;
  }
};

TEST_F(PackedTreeTest, PackedTreesMatchTheLayout) {
  struct Case {
    const char* what;
    TMORVATExprToken* (*make)();
    std::vector<std::uint8_t> packed;
    bool legacy;
  };
  // The function appears twice with the same tree: kinds 8 and 5 in the current numbering become
  // 10 and 4 in the old one. The comparison tree is checked in the current numbering.
  const Case cases[] = {
      {"Qty > 5", QtyAbove5, PackedQtyAbove5(), false},
      {"UPPER(Name)", UpperOfName, PackedUpperOfName(8, 5), false},
      {"UPPER(Name), old numbering", UpperOfName, PackedUpperOfName(10, 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree tree(c.make());
    // The buffer starts out with three bytes in it, so the comparison with the expected bytes also
    // shows that packing replaces earlier content and does not append to it.
    std::vector<std::uint8_t> buffer{1, 2, 3};
    EXPECT_EQ(PackExprTree(tree.Get(), buffer, c.legacy),
              static_cast<std::int32_t>(c.packed.size()));
    EXPECT_EQ(buffer, c.packed);

    Tree rebuilt;
    UnpackExprTree(c.packed.data(), static_cast<std::int32_t>(c.packed.size()), rebuilt.Ref(),
                   c.legacy);
    ExpectPackedItemsRebuilt(tree.Get(), rebuilt.Get());
  }
  EXPECT_EQ(PackedQtyAbove5().size(), 351u);

  // A null tree packs to size 0 and empties the buffer. In the other direction a null pointer
  // gives a null tree, even though the size passed along is 100.
  std::vector<std::uint8_t> buffer{1};
  EXPECT_EQ(PackExprTree(nullptr, buffer), 0);
  EXPECT_TRUE(buffer.empty());
  TMORVATExprToken* none = nullptr;
  UnpackExprTree(nullptr, 100, none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(PackedTreeTest, EveryKindRoundTrips) {
  // Both numberings run through the same steps, so a kind that is translated on the way out but
  // not on the way back fails in one of the two rounds.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "old numbering" : "current numbering");
    Tree tree(EveryKindTree());
    std::vector<int> kinds;
    CollectKinds(tree.Get(), kinds);
    // This is the tree drawn at EveryKindTree read in walk order; it also guards against a kind
    // being dropped from that builder unnoticed.
    ASSERT_EQ(kinds, (std::vector<int>{etBINARY, etUNARY, etCOMPARE, etFIELD, etCONST, etBINARY,
                                       etEXTBINARY, etFUNC, etFIELD, etCONST, etTUPLE, etNULL}));

    std::vector<std::uint8_t> buffer;
    const std::int32_t size = PackExprTree(tree.Get(), buffer, legacy);
    ASSERT_EQ(size, static_cast<std::int32_t>(buffer.size()));
    // The sender's tree keeps its own kinds.
    std::vector<int> after;
    // The old numbering must be applied to the bytes and not to the nodes, because the sender goes
    // on using its tree after packing.
    CollectKinds(tree.Get(), after);
    EXPECT_EQ(after, kinds);

    Tree rebuilt;
    UnpackExprTree(buffer.data(), size, rebuilt.Ref(), legacy);
    ExpectPackedItemsRebuilt(tree.Get(), rebuilt.Get());
    // Read in the other numbering, the old kinds 10 and 12 are out of range.
    EXPECT_EQ(UnpackCode(buffer, !legacy), legacy ? ErrInvalidRequest : 0);
  }
}

TEST_F(PackedTreeTest, OffsetsOfAbsentChildrenAreCleared) {
  // Packed once with a left operand, then packed again without it: the old
  // offset must not announce a subtree that is not there.
  Tree tree(Unary(eoMINUS, "-Qty", Field("Qty")));
  std::vector<std::uint8_t> buffer;
  PackExprTree(tree.Get(), buffer);
  // Packing recorded the operand's offset in the tree itself, which sets up the stale value that
  // the second packing has to overwrite.
  EXPECT_EQ(tree->LeftPackOffset(), 115);  // 111 + "-Qty"
  TMORVATExprToken* operand = tree->LeftExpToken();
  // The parent lets go of the operand before it is freed; otherwise the tree would still point at
  // freed memory when it is packed again.
  tree->SetLeftExpToken(nullptr);
  FreeExprTree(operand);
  EXPECT_EQ(PackExprTree(tree.Get(), buffer), 115);
  EXPECT_EQ(tree->LeftPackOffset(), 0);
  Tree rebuilt;
  UnpackExprTree(buffer.data(), static_cast<std::int32_t>(buffer.size()), rebuilt.Ref());
  EXPECT_EQ(rebuilt->LeftExpToken(), nullptr);
}

TEST_F(PackedTreeTest, AbsentArgumentsStayAbsent) {
  // A hole between two present arguments has to keep its position: the count stays 3 and the
  // constant 2 must still be found at index 2, not moved up to index 1.
  Tree tree(Func(eoSUBSTRING, "SUBSTRING", {Field("Name"), nullptr, IntConst(2)}));
  std::vector<std::uint8_t> buffer;
  PackExprTree(tree.Get(), buffer);
  Tree rebuilt;
  UnpackExprTree(buffer.data(), static_cast<std::int32_t>(buffer.size()), rebuilt.Ref());
  ASSERT_EQ(rebuilt->ArgumentCount(), 3);
  EXPECT_EQ(rebuilt->GetArgumentExpToken(0)->FieldName(), "Name");
  EXPECT_EQ(rebuilt->GetArgumentExpToken(1), nullptr);
  EXPECT_EQ(LoadLE<std::int32_t>(rebuilt->GetArgumentExpToken(2)->Value()), 2);
  EXPECT_TRUE(SameExprTree(tree.Get(), rebuilt.Get()));
}

TEST_F(PackedTreeTest, DamagedTreesRaise15002) {
  Tree tree(EveryKindTree());
  std::vector<std::uint8_t> good;
  PackExprTree(tree.Get(), good);
  // The undamaged bytes must unpack first; without this the cuts below could fail for a reason
  // that has nothing to do with their length.
  ASSERT_EQ(UnpackCode(good), 0);

  // Every cut, from one byte up to one byte short (no bytes at all are no tree).
  for (std::size_t size = 1; size < good.size(); ++size) {
    SCOPED_TRACE(size);
    ASSERT_EQ(UnpackCode(std::vector<std::uint8_t>(good.begin(), good.begin() + size)),
              ErrUncompressing);
  }
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_EQ(UnpackCode(longer), ErrUncompressing) << "bytes after the tree";

  // The root announces a left subtree that the buffer does not hold.
  Tree leaf(IntConst(1));
  std::vector<std::uint8_t> packed;
  PackExprTree(leaf.Get(), packed);
  std::vector<std::uint8_t> announced = packed;
  // The last four items take 8 bytes each, so the left offset item starts 32 bytes before the end
  // and its value, after the length, 28 bytes before it. The leaf has 116 bytes, so an offset of
  // 119 lies behind its end.
  StoreLE<std::int32_t>(&announced[packed.size() - 28], 119);
  EXPECT_EQ(UnpackCode(announced), ErrUncompressing);

  // A huge argument count without an arguments offset is bounded too: no
  // tree of these bytes has that many nodes.
  std::vector<std::uint8_t> counted = packed;
  // The argument count is the last item but one: its value is found 16 - 4 = 12 bytes before the
  // end. The arguments offset stays 0.
  StoreLE<std::int32_t>(&counted[packed.size() - 12], 100000000);
  EXPECT_EQ(UnpackCode(counted), ErrInvalidRequest);
}

TEST_F(PackedTreeTest, DepthIsBounded) {
  // A chain of unary minus nodes MaxExprTreeDepth deep rebuilds; one deeper
  // does not.
  for (std::int32_t depth : {MaxExprTreeDepth, MaxExprTreeDepth + 1}) {
    SCOPED_TRACE(depth);
    Tree chain(IntConst(1));
    // The constant is the first level, so the loop adds depth - 1 operators. Each new node takes
    // the chain so far as its operand and replaces it in the wrapper's pointer, which frees
    // nothing.
    for (std::int32_t i = 1; i < depth; ++i)
      chain.Ref() = Unary(eoMINUS, "-", chain.Get());
    std::vector<std::uint8_t> buffer;
    PackExprTree(chain.Get(), buffer);
    // Packing accepts the deeper chain, and the limit is enforced on unpacking, where the bytes
    // come from elsewhere and the error is ErrInvalidRequest.
    EXPECT_EQ(UnpackCode(buffer), depth > MaxExprTreeDepth ? ErrInvalidRequest : 0);
  }
}

// ---- Copy, compare, free

TEST(ExprTreeTest, CopiesAreTheSameTreeOfNewNodes) {
  Tree tree(EveryKindTree());
  Tree copy(CopyExprTree(tree.Get()));
  EXPECT_TRUE(SameExprTree(tree.Get(), copy.Get()));
  EXPECT_NE(copy.Get(), tree.Get());
  EXPECT_NE(copy->LeftExpToken(), tree->LeftExpToken());
  // The path AND, right, left, first argument leads to UPPER below the IN node, so argument lists
  // are shown to hold new nodes too, not just the two operands.
  EXPECT_NE(copy->RightExpToken()->LeftExpToken()->GetArgumentExpToken(0),
            tree->RightExpToken()->LeftExpToken()->GetArgumentExpToken(0));

  // Changing a constant's value in the copy makes the trees differ.
  TMORVATExprToken* abc = copy->LeftExpToken()->LeftExpToken()->RightExpToken();
  ASSERT_EQ(abc->TokenType(), etCONST);
  // The change would show up on both sides if the copy shared its value buffer with the source,
  // and the trees would still compare equal.
  abc->Value()[0] = 'x';
  EXPECT_FALSE(SameExprTree(tree.Get(), copy.Get()));

  // A tree never equals null in either position, whereas two nulls are equal and the copy of null
  // is null.
  EXPECT_FALSE(SameExprTree(tree.Get(), nullptr));
  EXPECT_FALSE(SameExprTree(nullptr, tree.Get()));
  EXPECT_TRUE(SameExprTree(nullptr, nullptr));
  EXPECT_EQ(CopyExprTree(nullptr), nullptr);
}

TEST(ExprTreeTest, AnArgumentAgainstNoArgumentDiffers) {
  // Trees a and b are compared in both orders, since a comparison that tested for null on one side
  // alone would pass one of them. Trees a and d differ in count although the extra argument is
  // absent.
  Tree a(Func(eoCOALESCE, "COALESCE", {Field("A"), nullptr}));
  Tree b(Func(eoCOALESCE, "COALESCE", {Field("A"), Field("B")}));
  Tree c(Func(eoCOALESCE, "COALESCE", {Field("A"), nullptr}));
  Tree d(Func(eoCOALESCE, "COALESCE", {Field("A")}));
  EXPECT_FALSE(SameExprTree(a.Get(), b.Get()));
  EXPECT_FALSE(SameExprTree(b.Get(), a.Get()));
  EXPECT_TRUE(SameExprTree(a.Get(), c.Get()));
  EXPECT_FALSE(SameExprTree(a.Get(), d.Get())) << "the argument counts differ";

  Tree copy(CopyExprTree(a.Get()));
  ASSERT_EQ(copy->ArgumentCount(), 2);
  EXPECT_EQ(copy->GetArgumentExpToken(1), nullptr);
}

TEST(ExprTreeTest, CopiedParentLinksPointIntoTheCopy) {
  TMORVATExprToken outside;
  Tree tree(Binary(eoADD, "+", Field("A"), Func(eoABS, "ABS", {Field("B")})));
  tree->SetUpperExpToken(&outside);
  // Parent links are set by hand because the builders' trees have not been through a walk that
  // sets them. One link is given for an operand and one for a function argument, the two ways a
  // child can hang on a node.
  tree->LeftExpToken()->SetUpperExpToken(tree.Get());
  TMORVATExprToken* abs = tree->RightExpToken();
  abs->SetUpperExpToken(tree.Get());
  abs->GetArgumentExpToken(0)->SetUpperExpToken(abs);

  Tree copy(CopyExprTree(tree.Get()));
  EXPECT_EQ(copy->UpperExpToken(), &outside) << "the root keeps its parent";
  EXPECT_EQ(copy->LeftExpToken()->UpperExpToken(), copy.Get());
  EXPECT_EQ(copy->RightExpToken()->UpperExpToken(), copy.Get());
  EXPECT_EQ(copy->RightExpToken()->GetArgumentExpToken(0)->UpperExpToken(), copy->RightExpToken());
}

TEST(ExprTreeTest, FreeClearsTheVariable) {
  TMORVATExprToken* tree = EveryKindTree();
  FreeExprTree(tree);
  EXPECT_EQ(tree, nullptr);
  // The second call gets the null left by the first and must do nothing.
  FreeExprTree(tree);
}

// ---- Text

TEST(ExprTreeTest, TextOfTrees) {
  auto castToVarchar = [] {
    TMORVATExprToken* cast = Func(eoCAST, "CAST", {Field("X"), IntConst(10)});
    cast->SetDataType(dtString);
    // The size of 11 is ten characters plus one for the terminator, the same size
    // VerifyDataTypeToken gives a declared length of 10.
    cast->SetDataSize(11);
    return cast;
  };
  struct Case {
    TMORVATExprToken* tree;
    const char* text;
  };
  // Both EXTRACT nodes have the same literal, so the unit in the text has to come from the
  // operator. The minus node's literal already contains its operand, and the expected "-Qty" shows
  // that the operand is not printed a second time.
  const Case cases[] = {
      {Binary(eoGT, ">", Binary(eoMUL, "*", Field("Price"), IntConst(2)), IntConst(10)),
       "Price * 2 > 10"},
      {Ext(eoIN, "IN", {Field("Qty"), IntConst(1), IntConst(2)}), "Qty IN (1 , 2)"},
      {Ext(eoNOTIN, "NOT IN", {Field("Qty"), IntConst(1)}), "Qty NOT IN (1)"},
      {Ext(eoBETWEEN, "BETWEEN", {Field("Qty"), IntConst(1), IntConst(5)}), "Qty BETWEEN 1 AND 5"},
      {Ext(eoLIKE, "LIKE", {Field("Name"), StrConst("A%"), StrConst("\\")}), "Name LIKE 'A%' '\\'"},
      {Ext(eoNOTSUBIN, "NOT IN", {Field("Id"), Field("SELECT Id FROM Paid")}),
       "Id NOT IN SELECT Id FROM Paid"},
      {Func(eoEXTRACTYEAR, "EXTRACT", {Field("D")}), "EXTRACT(YEAR,D)"},
      {Func(eoEXTRACTMSECOND, "EXTRACT", {Field("D")}), "EXTRACT(MSECOND,D)"},
      {castToVarchar(), "CAST(X,VARCHAR(10))"},
      {Func(eoTRIMTRAILING, "TRIM", {Field("Name"), StrConst(" ")}), "TRIM(TRAILING Name,' ')"},
      {Func(eoSUBSTRING, "SUBSTRING", {Field("Name"), IntConst(1), IntConst(2)}),
       "SUBSTRING(Name,1,2)"},
      {Func(eoPI, "PI", {}), "PI()"},
      {Unary(eoNOT, "NOT", Field("Active")), "NOT Active"},
      {Unary(eoMINUS, "-Qty", Field("Qty")), "-Qty"},
      {Node(etCONST, eoNOTDEFINED, "?"), "?"},
  };
  for (const Case& c : cases) {
    Tree tree(c.tree);
    EXPECT_EQ(ExprTreeToText(tree.Get()), c.text);
  }
  EXPECT_EQ(ExprTreeToText(nullptr), "");
}

// ---- Searches

TEST(ExprTreeTest, Searches) {
  // The small trees differ in where the searched node sits, since each search has its own rules on
  // which kinds of node it looks into.
  Tree sumPlusOne(Binary(eoADD, "+", Func(eoSUM, "SUM", {Field("Amount")}), IntConst(1)));
  Tree sumPlusQty(Binary(eoADD, "+", Func(eoSUM, "SUM", {Field("Amount")}), Field("Qty")));
  Tree notInCompare(Binary(eoEQ, "=", Unary(eoNOT, "NOT", Field("A")), IntConst(1), etCOMPARE));
  Tree notUnderMinus(Unary(eoMINUS, "-", Unary(eoNOT, "NOT", Field("A"))));
  Tree aggregateInCompare(
      Binary(eoEQ, "=", Func(eoCOUNT, "COUNT", {Field("*")}), IntConst(1), etCOMPARE));
  Tree listInFunction(Func(eoUPPER, "UPPER", {Func(eoLIST, "LIST", {Field("A")})}));
  Tree search(Binary(eoAND, "AND", IntConst(1),
                     Func(eoTEXTSEARCH, "TEXTSEARCH", {StrConst("x"), Field("Notes")})));
  Tree constantOnly(Unary(eoMINUS, "-1", IntConst(1)));

  // A column inside an aggregate does not count: Amount sits under SUM in both trees, and just the
  // bare Qty in the second one makes the answer true.
  EXPECT_FALSE(HasNonAggregatedColumn(sumPlusOne.Get()));
  EXPECT_TRUE(HasNonAggregatedColumn(sumPlusQty.Get()));
  EXPECT_TRUE(ContainsAggregate(sumPlusOne.Get()));
  EXPECT_FALSE(ContainsAggregate(aggregateInCompare.Get())) << "compare nodes are not searched";
  // Ordinary function arguments are searched, so LIST is found below UPPER; column A is inside
  // LIST and therefore counts as aggregated.
  EXPECT_TRUE(ContainsAggregate(listInFunction.Get()));
  EXPECT_FALSE(HasNonAggregatedColumn(listInFunction.Get()));

  EXPECT_TRUE(ContainsNotOperator(notInCompare.Get()));
  EXPECT_FALSE(ContainsNotOperator(notUnderMinus.Get())) << "unary operands are not searched";

  EXPECT_TRUE(ContainsFieldToken(sumPlusOne.Get()));
  EXPECT_FALSE(ContainsFieldToken(constantOnly.Get()));
  EXPECT_TRUE(ContainsConstantToken(constantOnly.Get()));
  EXPECT_FALSE(ContainsConstantToken(listInFunction.Get()));
  EXPECT_TRUE(ContainsTextSearch(search.Get()));
  EXPECT_FALSE(ContainsTextSearch(sumPlusQty.Get()));
  for (auto* search : {ContainsFieldToken, ContainsConstantToken, ContainsNotOperator,
                       ContainsAggregate, HasNonAggregatedColumn, ContainsTextSearch})
    EXPECT_FALSE(search(nullptr));

  // The left operand comes before the right one and function arguments are entered, so Amount
  // below SUM is met before Qty. In the second tree the constants are passed over until Notes.
  EXPECT_EQ(FindFirstFieldToken(sumPlusQty.Get())->FieldName(), "Amount");
  EXPECT_EQ(FindFirstFieldToken(search.Get())->FieldName(), "Notes");
  EXPECT_EQ(FindFirstFieldToken(constantOnly.Get()), nullptr);
}

TEST(ExprTreeTest, LatestPosition) {
  auto at = [](TMORVATExprToken* Node, std::int32_t Line, std::int32_t Column) {
    Node->SetLine(Line);
    Node->SetColumn(Column);
    return Node;
  };
  TMORVATExprToken* a = at(Field("A"), 2, 5);
  TMORVATExprToken* b = at(Field("B"), 1, 9);
  TMORVATExprToken* c = at(Field("C"), 2, 5);
  TMORVATExprToken* d = at(Field("D"), 3, 1);
  Tree tree(
      Binary(eoOR, "OR", Binary(eoEQ, "=", a, b), Unary(eoNOT, "NOT", Binary(eoEQ, "=", c, d))));
  // The line decides before the column: D at 3,1 beats C at 2,5. In the left half A at 2,5 wins
  // over B at 1,9 in spite of its smaller column.
  EXPECT_EQ(LatestPositionToken(tree.Get()), d);
  EXPECT_EQ(LatestPositionToken(tree->LeftExpToken()), a) << "the later line wins";
  Tree tie(Binary(eoEQ, "=", at(Field("E"), 4, 4), at(Field("F"), 4, 4)));
  EXPECT_EQ(LatestPositionToken(tie.Get()), tie->RightExpToken()) << "the right one on a tie";
  // The argument at 9,9 lies later than the function at 1,1, yet the function is returned, because
  // the arguments of a function are not considered.
  Tree function(at(Func(eoABS, "ABS", {at(Field("G"), 9, 9)}), 1, 1));
  EXPECT_EQ(LatestPositionToken(function.Get()), function.Get());
}

TEST(ExprTreeTest, AppendAndTokenChainsToTheLeft) {
  Tree conditions;
  TMORVATExprToken* c1 = Field("C1");
  TMORVATExprToken* c2 = Field("C2");
  TMORVATExprToken* c3 = Field("C3");
  // With an empty variable the condition itself becomes the tree and no AND node is made.
  AppendAndToken(conditions.Ref(), c1);
  EXPECT_EQ(conditions.Get(), c1);
  AppendAndToken(conditions.Ref(), c2);
  AppendAndToken(conditions.Ref(), c3);
  EXPECT_EQ(ExprTreeToText(conditions.Get()), "C1 AND C2 AND C3");
  TMORVATExprToken* top = conditions.Get();
  EXPECT_EQ(top->TokenType(), etBINARY);
  EXPECT_EQ(top->TokenOperator(), eoAND);
  EXPECT_EQ(top->DataType(), dtBoolean);
  EXPECT_EQ(top->RightExpToken(), c3);
  // The result is (C1 AND C2) AND C3: each call puts the former tree on the left of a new AND and
  // the added condition on the right.
  ASSERT_EQ(top->LeftExpToken()->TokenOperator(), eoAND);
  EXPECT_EQ(top->LeftExpToken()->LeftExpToken(), c1);
  EXPECT_EQ(top->LeftExpToken()->RightExpToken(), c2);
}

// ---- Names and plan texts

TEST(ExprTreeTest, NamesAndPlanTexts) {
  // Names are matched without regard to case, and a name that is no aggregate gives eoNOTDEFINED.
  // The bare numbers 21 and 109 pin the operators' values, so renumbering the enumeration fails
  // here.
  EXPECT_EQ(AggregateNameToOperator("sum"), 21);
  EXPECT_EQ(AggregateNameToOperator("RunSum"), eoRUNSUM);
  EXPECT_EQ(AggregateNameToOperator("LIST"), 109);
  EXPECT_EQ(AggregateNameToOperator("TOTAL"), eoNOTDEFINED);

  EXPECT_EQ(OptimizeLevelToStr(olNone), "UN-OPTIMIZED");
  EXPECT_EQ(OptimizeLevelToStr(olPartial), "PARTIALLY-OPTIMIZED");
  EXPECT_EQ(OptimizeLevelToStr(olFull), "OPTIMIZED");
  EXPECT_EQ(JoinTypeToStr(jtNone), "CARTESIAN JOIN");
  EXPECT_EQ(JoinTypeToStr(jtInner), "INNER JOIN");
  EXPECT_EQ(JoinTypeToStr(jtLeftOuter), "LEFT OUTER JOIN");
  EXPECT_EQ(JoinTypeToStr(jtRightOuter), "");
  // The index is the numeric value of the merge type; both ends of the range, 0 and 7, give an
  // empty text.
  const char* merges[] = {"",       "UNION",      "UNION ALL", "INTERSECT", "INTERSECT ALL",
                          "EXCEPT", "EXCEPT ALL", ""};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(MergeTypeToStr(static_cast<TMORVATMergeType>(i)), merges[i]) << i;
}

}  // namespace
}  // namespace morvat
