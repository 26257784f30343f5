/*
 * Builds expression trees by hand so that tests can work on them without parsing any text. Node
 * allocates and fills the common part of a token, and the other node builders start from it,
 * adding data or linking operands that the caller has already built. The results are raw pointers,
 * so a test hands the finished root to a Tree, which frees it at scope exit. Separate helpers turn
 * a raised engine error into its code and lay out packed bytes.
 */
#pragma once

// Builders of expression nodes and trees for the tests of this folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_order.h"
#include "engine/base/engine_error.h"
#include "engine/expr/expr_token.h"
#include "engine/expr/expr_tree.h"

namespace mtest {

using morvat::TMORVATExprToken;

// Frees the tree it holds when it goes.
class Tree {
 public:
  explicit Tree(TMORVATExprToken* Root = nullptr) : FRoot(Root) {}
  ~Tree() { morvat::FreeExprTree(FRoot); }
  // Copying is off because two holders of one root would both free it.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  TMORVATExprToken* Get() const { return FRoot; }
  // Gives the pointer itself by reference, so a caller can replace the root. The destructor frees
  // whatever is held at that point; assigning here does not free the earlier root.
  TMORVATExprToken*& Ref() { return FRoot; }
  TMORVATExprToken* operator->() const { return FRoot; }

 private:
  TMORVATExprToken* FRoot;
};

inline TMORVATExprToken* Node(morvat::TMORVATExprTokenType Type, morvat::TMORVATExprOperator Op,
                              std::string_view Literal) {
  auto* node = new TMORVATExprToken;
  node->SetTokenType(Type);
  node->SetTokenOperator(Op);
  node->SetTokenLiteral(Literal);
  return node;
}

inline TMORVATExprToken* Field(std::string_view Name,
                               morvat::TMORVATDataType DataType = morvat::dtInteger) {
  TMORVATExprToken* node = Node(morvat::etFIELD, morvat::eoNOTDEFINED, Name);
  node->SetFieldName(Name);
  node->SetDataType(DataType);
  return node;
}

// Literal and Value are set independently, so a test can pair a number with any spelling of it.
inline TMORVATExprToken* IntConst(std::int32_t Value, std::string_view Literal) {
  TMORVATExprToken* node = Node(morvat::etCONST, morvat::eoNOTDEFINED, Literal);
  node->SetDataType(morvat::dtInteger);
  node->SetDataSize(4);
  morvat::StoreLE<std::int32_t>(node->Value(), Value);
  return node;
}

inline TMORVATExprToken* IntConst(std::int32_t Value) {
  return IntConst(Value, std::to_string(Value));
}

// The literal gets surrounding quotes while the value holds the bare text: abc gives the literal
// 'abc', a data size of 4 and three copied bytes.
inline TMORVATExprToken* StrConst(std::string_view Text) {
  TMORVATExprToken* node =
      Node(morvat::etCONST, morvat::eoNOTDEFINED, "'" + std::string(Text) + "'");
  node->SetDataType(morvat::dtString);
  node->SetDataSize(static_cast<std::int32_t>(Text.size()) + 1);
  std::memcpy(node->Value(), Text.data(), Text.size());
  return node;
}

inline TMORVATExprToken* Unary(morvat::TMORVATExprOperator Op, std::string_view Literal,
                               TMORVATExprToken* Operand) {
  TMORVATExprToken* node = Node(morvat::etUNARY, Op, Literal);
  node->SetLeftExpToken(Operand);
  return node;
}

// Type can be overridden for other token types that keep their operands in the left and right
// links, unlike WithArgs, which stores them by index.
inline TMORVATExprToken* Binary(morvat::TMORVATExprOperator Op, std::string_view Literal,
                                TMORVATExprToken* Left, TMORVATExprToken* Right,
                                morvat::TMORVATExprTokenType Type = morvat::etBINARY) {
  TMORVATExprToken* node = Node(Type, Op, Literal);
  node->SetLeftExpToken(Left);
  node->SetRightExpToken(Right);
  return node;
}

// An extended binary or function node with its arguments (nil allowed).
inline TMORVATExprToken* WithArgs(morvat::TMORVATExprTokenType Type, morvat::TMORVATExprOperator Op,
                                  std::string_view Literal,
                                  std::initializer_list<TMORVATExprToken*> Arguments) {
  TMORVATExprToken* node = Node(Type, Op, Literal);
  std::int32_t index = 0;
  // A nil argument still uses up its index, so {a, nullptr, b} puts b at index 2.
  for (TMORVATExprToken* argument : Arguments)
    node->SetArgumentExpToken(index++, argument);
  return node;
}

inline TMORVATExprToken* Func(morvat::TMORVATExprOperator Op, std::string_view Literal,
                              std::initializer_list<TMORVATExprToken*> Arguments) {
  return WithArgs(morvat::etFUNC, Op, Literal, Arguments);
}

inline TMORVATExprToken* Ext(morvat::TMORVATExprOperator Op, std::string_view Literal,
                             std::initializer_list<TMORVATExprToken*> Arguments) {
  return WithArgs(morvat::etEXTBINARY, Op, Literal, Arguments);
}

// The engine error code that Action raises; 0 when it raises none.
template <class TAction>
morvat::TMORVATErrorCode RaisedCode(TAction Action) {
  try {
    Action();
  } catch (const morvat::EMORVATEngineError& E) {
    // Only engine errors are turned into a code; any other exception passes through to the test.
    return E.ErrorCode();
  }
  return 0;
}

// Byte builders for hand-written packed forms: an item is a 32-bit
// little-endian length and its bytes.
inline void AppendBytes(std::vector<std::uint8_t>& Out, std::initializer_list<std::uint8_t> Bytes) {
  Out.insert(Out.end(), Bytes);
}
inline void AppendItem(std::vector<std::uint8_t>& Out, std::string_view Bytes) {
  const auto length = static_cast<std::uint32_t>(Bytes.size());
  // The low byte goes first: a length of 258 is written as 2, 1, 0, 0. An empty item is just four
  // zero bytes.
  AppendBytes(Out,
              {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)});
  Out.insert(Out.end(), Bytes.begin(), Bytes.end());
}

}  // namespace mtest
