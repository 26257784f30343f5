#include "engine/cursor/index_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/base/sparse_bitmap.h"
#include "engine/cursor/cursor_test_table.h"
#include "engine/cursor/key_entry_sort.h"
#include "engine/cursor/record_layout.h"
#include "engine/storage/test_engine.h"
#include "testing/engine/fake_table.h"
#include "testing/file_bytes.h"

namespace morvat::test {
namespace {

// Field numbers of the test table.
constexpr std::int16_t Navn = 1;    // string
constexpr std::int16_t Nummer = 2;  // integer

// The index under test, on (Navn, Nummer).
constexpr std::uint8_t TreeIndexPos = 1;
// Record numbers are drawn below this; leaves must point below it.
constexpr std::int32_t RecordSlots = 1'000'000;

// Sanitizer builds run the model test at 40,000 operations, so that the
// sixteen configurations take about twenty seconds on two cores; other
// builds run the full 100,000.
#if defined(__SANITIZE_ADDRESS__)
constexpr int ModelOperations = 40'000;
#else
constexpr int ModelOperations = 100'000;
#endif

auto Raises(TMORVATErrorCode Code) {
  return testing::Throws<EMORVATEngineError>(
      testing::Property(&EMORVATEngineError::ErrorCode, Code));
}

struct TTreeConfig {
  std::string Name;
  std::int32_t PageSize = 1024;
  TIndexCompression Compression = icNone;
  bool Unique = true;
  bool Statistics = true;
  // Characters of Navn: the key takes this + 7 bytes (+ 4 when not unique).
  std::uint16_t NameLength = 24;
  // The index orders by Nummer first.
  bool NumberFirst = false;
};

using TModel = std::map<TBytes, std::uint32_t>;
using TLeafKeys = std::vector<std::pair<TBytes, std::uint32_t>>;

// A table of a name and a number whose index file holds the secondary index
// Navne on (Navn, Nummer) and, when asked, Numre on (Nummer); the tree of
// Navne and the keys of its records.
class TTreeBed {
 public:
  TTreeBed(std::string FileName, const TTreeConfig& Config, bool SecondIndex = false)
      : FileName(std::move(FileName)), Config(Config) {
    Table.Add("Navn", dtString, Config.NameLength);
    Table.Add("Nummer", dtInteger);
    Layout.Open(Table.Fields, Table.RecordLength(), 0);
    File = NewFile(Owner);
    File->CreateFile();
    File->AddPrimaryIndex(AutoPrimaryIndexDefinition);
    File->AddSecondaryIndex(Config.NumberFirst ? Index("Navne", {Nummer, Navn})
                                               : Index("Navne", {Navn, Nummer}));
    if (SecondIndex) File->AddSecondaryIndex(Index("Numre", {Nummer}));
    File->SetIndexDefinition(TextIndexPos, TextIndexDefinition);
    File->WriteHeader(true);
    File->WriteIndexDefinitions(true);
    Keys.LoadKeyDefinition(TreeIndexPos, File->GetIndexDefinition(TreeIndexPos), Layout);
    Tree = std::make_unique<TMORVATIndexTree>(*File, Keys);
  }

  // Another opener of the same file, with a cache of its own.
  std::unique_ptr<TMORVATIndexFile> NewFile(mtest::TFakeTable& FileOwner) const {
    auto file = std::make_unique<TMORVATIndexFile>(&FileOwner);
    file->SetFileName(FileName);
    file->SetIndexPageSize(Config.PageSize);
    file->SetFieldLookup([this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
      return FieldNum >= 1 && FieldNum <= static_cast<std::int16_t>(Table.Fields.size())
                 ? &Table.Fields[static_cast<std::size_t>(FieldNum - 1)]
                 : nullptr;
    });
    return file;
  }

  TMORVATIndexDefinition Index(const char* Name, std::initializer_list<std::int16_t> Fields) const {
    TMORVATIndexDefinition index;
    index.IndexName = TIndexName(Name);
    index.KeyUnique = Config.Unique;
    index.KeyCompressionType = Config.Compression;
    index.NoKeyStatistics = !Config.Statistics;
    for (std::int16_t field : Fields)
      index.KeyFields[index.KeyFieldCount++] = field;
    const auto lookup = [this](std::int16_t FieldNum) -> const TMORVATFieldDefinition* {
      return &Table.Fields[static_cast<std::size_t>(FieldNum - 1)];
    };
    index.KeySize =
        static_cast<std::uint16_t>(CalcKeyFieldsSize(index, lookup) + (Config.Unique ? 0 : 4));
    return index;
  }

  // The key of a record with the name (blank when empty), number and ID.
  TBytes Key(const std::string& Name, std::int32_t Number, std::int32_t ID = 1) const {
    TBytes record(static_cast<std::size_t>(Layout.RecordSize()));
    Layout.ClearRecord(record.data());
    Layout.PutField(Navn, record.data(), Name.c_str());
    Layout.PutField(Nummer, record.data(), LE<std::int32_t>(Number).data());
    PutRecordID(record.data(), ID);
    TBytes key(Keys.KeySize());
    Keys.GetKeyValues(record.data(), key.data());
    return key;
  }

  std::uint32_t Root() const { return File->GetRootPageNumber(TreeIndexPos); }

  TMORVATPage& Page(std::uint32_t Number, TMORVATBufferPin& Pin) const {
    EXPECT_TRUE(File->GetBuffer(nullptr, TreeIndexPos, static_cast<std::int32_t>(Number), false,
                                ReadAheadNone, Pin));
    return Pin.As<TMORVATPage>();
  }

  // The page numbers of each level, left to right, read down the first
  // children and along the right links; levels[0] holds the root.
  std::vector<std::vector<std::uint32_t>> Levels() const {
    std::vector<std::vector<std::uint32_t>> levels;
    std::uint32_t first = Root();
    while (first != 0 && levels.size() <= static_cast<std::size_t>(MaxTreeLevels)) {
      levels.emplace_back();
      std::uint32_t child = 0;
      for (std::uint32_t number = first; number != 0;) {
        if (levels.back().size() > static_cast<std::size_t>(File->IOBlocksUsed())) break;
        levels.back().push_back(number);
        TMORVATBufferPin pin;
        TMORVATPage& page = Page(number, pin);
        if (number == first && IsInternalPage(page.PageType())) child = page.GetRecordNumber(1);
        number = page.RightNumber();
      }
      first = child;
    }
    return levels;
  }

  // The keys of the leaves in leaf order, with their record numbers.
  TLeafKeys LeafKeys() const {
    TLeafKeys keys;
    const auto levels = Levels();
    if (levels.empty()) return keys;
    for (std::uint32_t number : levels.back()) {
      TMORVATBufferPin pin;
      TMORVATPage& page = Page(number, pin);
      for (std::int32_t pos = 1; pos <= page.NumberOfKeys(); ++pos)
        keys.emplace_back(TBytes(page.GetKey(pos), page.GetKey(pos) + Keys.KeySize()),
                          page.GetRecordNumber(pos));
    }
    return keys;
  }

  TBytes CurrentKey() {
    const std::uint8_t* key = Tree->GetCurrentKey();
    return key == nullptr ? TBytes() : TBytes(key, key + Keys.KeySize());
  }

  // Page fetches so far, from the cache or the disk.
  std::uint64_t Fetches() const {
    return static_cast<std::uint64_t>(File->CacheHits()) + File->CacheMisses();
  }

  void Flush() {
    File->FlushBuffers();
    File->WriteHeader(false);
  }

  std::string FileName;
  TTreeConfig Config;
  TTestTable Table;
  // Keys are built by const members.
  mutable TMORVATRecordLayout Layout{Table};
  TMORVATKeyBuilder Keys;
  mtest::TFakeTable Owner;
  std::unique_ptr<TMORVATIndexFile> File;
  std::unique_ptr<TMORVATIndexTree> Tree;
};

class IndexTreeTest : public mtest::EngineTest {
 protected:
  std::unique_ptr<TTreeBed> Bed(const TTreeConfig& Config = {}, bool SecondIndex = false) {
    return std::make_unique<TTreeBed>(File("kunder" + std::to_string(++beds_) + ".idx"), Config,
                                      SecondIndex);
  }

  // Adds keys ("K", 2, 4, 6, ...) with record numbers 1, 2, 3, ...
  static TModel AddEvenKeys(TTreeBed& Bed, int Count) {
    TModel model;
    for (int i = 1; i <= Count; ++i) {
      const TBytes key = Bed.Key("K", 2 * i);
      Bed.Tree->AddKey(key.data(), static_cast<std::uint32_t>(i));
      model[key] = static_cast<std::uint32_t>(i);
    }
    Bed.Tree->ClearRange(Count);
    return model;
  }

  // The tree is sound and holds exactly the model's keys in order.
  static void ExpectTreeIs(TTreeBed& Bed, const TModel& Model) {
    if (Model.empty()) {
      EXPECT_EQ(Bed.Root(), 0u);
      return;
    }
    ASSERT_TRUE(Bed.Tree->VerifyIndexPage(Bed.Root(), nullptr,
                                          static_cast<std::int32_t>(Model.size()), RecordSlots));
    const TLeafKeys keys = Bed.LeafKeys();
    ASSERT_EQ(keys.size(), Model.size());
    EXPECT_TRUE(std::equal(keys.begin(), keys.end(), Model.begin(),
                           [](const auto& Leaf, const auto& Entry) {
                             return Leaf.first == Entry.first && Leaf.second == Entry.second;
                           }));
  }

  int beds_ = 0;
};

// ---------------------------------------------------------------------------
// Random edits against a sorted map

class IndexTreeModelTest : public IndexTreeTest, public testing::WithParamInterface<TTreeConfig> {};

std::vector<TTreeConfig> ModelConfigs() {
  std::vector<TTreeConfig> configs;
  for (std::int32_t page_size : {1024, 4096}) {
    for (bool compressed : {false, true}) {
      for (bool unique : {true, false}) {
        for (bool statistics : {true, false}) {
          // Compressed indexes take turns with the three kinds of packing.
          const TIndexCompression compression = !compressed  ? icNone
                                                : statistics ? icFull
                                                : unique     ? icDuplicate
                                                             : icTrailing;
          configs.push_back({"Page" + std::to_string(page_size) +
                                 (compressed ? "Packed" + std::to_string(compression) : "Plain") +
                                 (unique ? "Unique" : "Duplicates") +
                                 (statistics ? "Counted" : "Uncounted"),
                             page_size, compression, unique, statistics});
        }
      }
    }
  }
  return configs;
}

INSTANTIATE_TEST_SUITE_P(Configurations, IndexTreeModelTest, testing::ValuesIn(ModelConfigs()),
                         [](const testing::TestParamInfo<TTreeConfig>& Info) {
                           return Info.param.Name;
                         });

TEST_P(IndexTreeModelTest, RandomInsertsAndDeletesMatchASortedMap) {
  const TTreeConfig& config = GetParam();
  auto bed = Bed(config);
  TMORVATIndexTree& tree = *bed->Tree;
  std::mt19937 random(20240611);
  TModel model;
  std::vector<TBytes> present;  // the model's keys, for picking one at random
  std::int32_t next_id = 1;

  // Names share prefixes and end in zeros, numbers repeat, so that packing
  // drops bytes; a non-unique index gets many keys with equal fields.
  auto random_key = [&](std::int32_t ID) {
    std::string name(random() % 12, ' ');
    for (char& c : name)
      c = "ABCD"[random() % 4];
    const auto number = static_cast<std::int32_t>(random() % (config.Unique ? 5000 : 40));
    return bed->Key(name, number, ID);
  };

  auto check = [&] {
    ExpectTreeIs(*bed, model);
    const TLeafKeys keys = bed->LeafKeys();
    const auto size = static_cast<std::int32_t>(model.size());
    tree.ClearRange(size);
    // Nearest searches for keys that may be absent.
    for (int probe = 0; probe < 5 && size > 0; ++probe) {
      const TBytes key = random_key(static_cast<std::int32_t>(random() % (next_id + 1)));
      const auto expected = model.lower_bound(key);
      const bool found = tree.SearchKey(key.data(), /*Nearest=*/true, /*KeepCrackFlags=*/false);
      EXPECT_EQ(found, expected != model.end() && expected->first == key);
      if (expected == model.end()) {
        EXPECT_EQ(bed->CurrentKey(), model.rbegin()->first);
        EXPECT_TRUE(tree.IsEOF());
      } else {
        EXPECT_EQ(bed->CurrentKey(), expected->first);
        EXPECT_FALSE(tree.IsEOF());
      }
    }
    if (!config.Statistics || size == 0) return;
    // Positions by sequence number and range sizes from the lower-key counts.
    for (int probe = 0; probe < 5; ++probe) {
      const auto wanted = static_cast<std::int32_t>(random() % size) + 1;
      tree.SetToSequenceNumber(wanted);
      EXPECT_EQ(tree.SequenceNumber(), wanted);
      EXPECT_EQ(bed->CurrentKey(), keys[static_cast<std::size_t>(wanted - 1)].first);
      EXPECT_EQ(tree.CurrentRecordNumber(), keys[static_cast<std::size_t>(wanted - 1)].second);
    }
    for (int probe = 0; probe < 5; ++probe) {
      const TBytes begin = random_key(static_cast<std::int32_t>(random() % (next_id + 1)));
      const TBytes end = random_key(static_cast<std::int32_t>(random() % (next_id + 1)));
      tree.SetBeginKey(begin.data());
      tree.SetEndKey(end.data());
      tree.SetRangeInEffect(true);
      tree.CalcRangeSequenceNumbers(size);
      std::int32_t first = 0;
      std::int32_t last = 0;
      if (begin <= end) {
        const auto from = model.lower_bound(begin);
        const auto to = model.upper_bound(end);
        if (from != model.end())
          first = static_cast<std::int32_t>(std::distance(model.begin(), from)) + 1;
        last = static_cast<std::int32_t>(std::distance(model.begin(), to));
      }
      EXPECT_EQ(tree.BeginSequenceNumber(), first);
      EXPECT_EQ(tree.EndSequenceNumber(), last);
      const std::int32_t count = first > 0 && last > 0 ? std::max(last - first + 1, 0) : 0;
      EXPECT_EQ(tree.VisibleRecordCount(), count);
    }
    tree.ClearRange(size);
  };

  const int batch = ModelOperations / 20;
  std::uint32_t grown_to = 0;
  for (int op = 0; op < ModelOperations; ++op) {
    // The tree grows in the first half and shrinks in the second.
    const int insert_share = op < ModelOperations / 2 ? 70 : 30;
    if (present.empty() || static_cast<int>(random() % 100) < insert_share) {
      const TBytes key = random_key(next_id++);
      const bool exists = model.count(key) > 0;
      ASSERT_EQ(tree.KeyExists(key.data()), exists);
      if (exists) continue;  // a unique index refuses it before the tree is asked
      const auto record = static_cast<std::uint32_t>(random() % RecordSlots) + 1;
      tree.AddKey(key.data(), record);
      model[key] = record;
      present.push_back(key);
    } else {
      const std::size_t at = random() % present.size();
      tree.RemoveKey(present[at].data());
      model.erase(present[at]);
      present[at] = present.back();
      present.pop_back();
    }
    if ((op + 1) % batch == 0) {
      SCOPED_TRACE("after operation " + std::to_string(op + 1));
      ASSERT_NO_FATAL_FAILURE(check());
      if (op + 1 == ModelOperations / 2) {
        // At its largest, the tree read through the cursor's moves.
        tree.SetToBegin();
        TLeafKeys walked{{bed->CurrentKey(), tree.CurrentRecordNumber()}};
        for (tree.MoveBy(1); !tree.IsEOF(); tree.MoveBy(1))
          walked.emplace_back(bed->CurrentKey(), tree.CurrentRecordNumber());
        EXPECT_EQ(walked, bed->LeafKeys());
      }
      grown_to = std::max<std::uint32_t>(grown_to, bed->File->GetHeader().NextEndingPage);
    }
  }

  // Emptied, the tree has no root and every page is free; filled again, it
  // takes its pages from the free chain.
  std::shuffle(present.begin(), present.end(), random);
  for (const TBytes& key : present)
    tree.RemoveKey(key.data());
  model.clear();
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_NE(bed->File->GetHeader().NextFreePage, 0u);
  const std::uint32_t pages = bed->File->GetHeader().NextEndingPage;
  for (int i = 0; i < batch; ++i) {
    const TBytes key = random_key(next_id++);
    if (model.count(key) > 0) continue;
    tree.AddKey(key.data(), 7);
    model[key] = 7;
  }
  ASSERT_NO_FATAL_FAILURE(check());
  EXPECT_EQ(bed->File->GetHeader().NextEndingPage, pages);
  EXPECT_GT(grown_to, 1u);
}

// Every page of the tree as the cache holds it: its header, packed size
// and slots with their numbers, counts and compression counts.
using TPageImage = std::tuple<std::uint32_t, std::uint8_t, std::int32_t, std::uint32_t,
                              std::uint32_t, std::int32_t, TBytes>;

std::vector<TPageImage> PageImages(TTreeBed& Bed) {
  std::vector<TPageImage> images;
  for (const auto& level : Bed.Levels()) {
    for (const std::uint32_t number : level) {
      TMORVATBufferPin pin;
      TMORVATPage& page = Bed.Page(number, pin);
      const std::uint8_t* slots = page.NumberOfKeys() > 0 ? page.GetKey(1) : nullptr;
      const std::size_t size =
          static_cast<std::size_t>(page.NumberOfKeys()) * TKeySlot::SlotSize(Bed.Keys.KeySize());
      images.emplace_back(number, page.PageType(), page.NumberOfKeys(), page.LeftNumber(),
                          page.RightNumber(), page.CompressedSize(),
                          slots == nullptr ? TBytes() : TBytes(slots, slots + size));
    }
  }
  return images;
}

// Edits look for a key's place near where the index's last insert (or
// delete) found its own, page by page. An import's changes, each moving the
// key of customer I of a run from one place to another and then that of
// I + 1, mixed with changes far away, and then the keys deleted in runs,
// give exactly the pages of the same edits searching every page whole:
// splits, emptied leaves, new first keys and equal fields included.
TEST_P(IndexTreeModelTest, EditsNearTheLastOnesGiveThePagesOfWholeSearches) {
  const TTreeConfig& config = GetParam();
  auto near = Bed(config);
  auto whole = Bed(config);
  const auto edit = [&](const std::function<void(TTreeBed&)>& Edit) {
    Edit(*near);
    whole->Tree->ForgetEditHints();
    Edit(*whole);
  };
  const auto name = [](int I, bool Changed) {
    return std::string(Changed ? "Kunden " : "Kunde ") + std::to_string(I);
  };
  // A non-unique index gets many keys with equal fields.
  const auto number = [&](int I) { return config.Unique ? I : I % 7; };
  std::mt19937 random(61);
  const int count = 1500;
  std::vector<TBytes> keys(count + 1);
  TModel model;
  for (int i = 1; i <= count; ++i) {
    keys[i] = near->Key(name(i, false), number(i), i);
    edit([&](TTreeBed& Bed) { Bed.Tree->AddKey(keys[i].data(), static_cast<std::uint32_t>(i)); });
    model[keys[i]] = static_cast<std::uint32_t>(i);
  }
  for (int round = 0; round < 4; ++round) {
    for (int i = 1; i <= count; ++i) {
      const std::string to =
          random() % 8 == 0 ? "Z" + std::to_string(random() % 50) : name(i, round % 2 == 0);
      const TBytes moved = near->Key(to, number(i), i);
      if (model.count(moved) > 0) continue;
      edit([&](TTreeBed& Bed) {
        Bed.Tree->ReplaceKey(keys[i].data(), moved.data(), static_cast<std::uint32_t>(i));
      });
      model.erase(keys[i]);
      model[moved] = static_cast<std::uint32_t>(i);
      keys[i] = moved;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(ExpectTreeIs(*near, model));
    ASSERT_EQ(PageImages(*near), PageImages(*whole));
  }
  for (int i = 1; i <= count; ++i) {
    edit([&](TTreeBed& Bed) { Bed.Tree->RemoveKey(keys[i].data()); });
    model.erase(keys[i]);
    if (i % 300 != 0) continue;
    SCOPED_TRACE("deleted " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(ExpectTreeIs(*near, model));
    ASSERT_EQ(PageImages(*near), PageImages(*whole));
  }
}

// Inside a transaction, a key deleted from a leaf that keeps other keys is
// journaled as the leaf's own undo beside the bytes of the counts and keys
// above it, when the pages are dirty already: taken back, every page holds
// exactly what it held, whichever key went (a leaf's first, which changes
// the keys above it, one amid the others, its last), also when the key that
// replaces it goes into the same leaf or another one, however the keys are
// packed.
TEST_P(IndexTreeModelTest, AnUndoneDeleteFromADirtyLeafPutsBackEveryPage) {
  const TTreeConfig& config = GetParam();
  enum class TWhich { First, Amid, Last };
  enum class TThen { Nothing, SameLeaf, OtherLeaf };
  for (const TWhich which : {TWhich::First, TWhich::Amid, TWhich::Last}) {
    for (const TThen then : {TThen::Nothing, TThen::SameLeaf, TThen::OtherLeaf}) {
      SCOPED_TRACE(testing::Message()
                   << "key " << static_cast<int>(which) << ", then " << static_cast<int>(then));
      auto bed = Bed(config);
      const TModel model = AddEvenKeys(*bed, 3000);
      bed->Flush();
      bed->Owner.Transaction = true;
      const auto levels = bed->Levels();
      ASSERT_GE(levels.size(), 2u);
      // Every page dirty, as earlier changes of the transaction leave them.
      for (const auto& level : levels) {
        for (const std::uint32_t number : level) {
          TMORVATBufferPin pin;
          bed->Page(number, pin).SetIsDirty(true);
        }
      }
      // A leaf amid the others, whose first key is also the first key of
      // its parent's and of the pages above when possible.
      const std::vector<std::uint32_t>& leaves = levels.back();
      TMORVATBufferPin pin;
      TMORVATPage& leaf = bed->Page(leaves[leaves.size() / 2], pin);
      ASSERT_GE(leaf.NumberOfKeys(), 3);
      const std::int32_t pos = which == TWhich::First  ? 1
                               : which == TWhich::Last ? leaf.NumberOfKeys()
                                                       : leaf.NumberOfKeys() / 2;
      const TBytes key(leaf.GetKey(pos), leaf.GetKey(pos) + bed->Keys.KeySize());
      const auto number = static_cast<std::int32_t>(leaf.GetRecordNumber(pos));
      pin.Release();
      const std::vector<TPageImage> before = PageImages(*bed);

      ASSERT_TRUE(bed->File->BeginJournal());
      if (then == TThen::Nothing) {
        bed->Tree->RemoveKey(key.data());
      } else {
        // An odd number lies next to the even one; the smallest number lies
        // in the first leaf.
        const TBytes replacement =
            bed->Key("K", then == TThen::SameLeaf ? 2 * number + 1 : -1, number);
        bed->Tree->ReplaceKey(key.data(), replacement.data(), static_cast<std::uint32_t>(number));
      }
      bed->File->UndoJournal(/*Rewrite=*/false);
      EXPECT_EQ(PageImages(*bed), before);
      ASSERT_NO_FATAL_FAILURE(ExpectTreeIs(*bed, model));
    }
  }
}

// An insert whose unique check kept its way down, and the cursor standing on
// the key at the place the insert kept, against the tree searched afresh.
// Keys come in ascending order (every one appended at the right edge, whose
// leaf splits again and again), descending (each a new first key), with
// equal fields (a non-unique index orders them by their record ID), and in
// random order; now and then another key goes in between the check and its
// insert, so that the kept way no longer holds.
TEST_F(IndexTreeTest, KeptWaysAndPlacesOfInsertsAgreeWithSearches) {
  struct Case {
    const char* Name;
    bool Unique;
    TIndexCompression Compression;
    // The name and number of key I (0-based) of Count.
    std::function<std::pair<std::string, std::int32_t>(int I, std::mt19937& Random)> KeyOf;
    bool ExpectPlaces;  // stands on kept places at least once
  };
  const int count = 400;
  const Case cases[] = {
      {"ascending", true, icNone,
       [](int I, std::mt19937&) {
         return std::pair{"K", I};
       },
       true},
      {"descending", true, icFull,
       [](int I, std::mt19937&) {
         return std::pair{"K", count - I};
       },
       false},
      {"equal fields", false, icFull,
       [](int, std::mt19937&) {
         return std::pair{"K", 7};
       },
       true},
      {"random", false, icNone,
       [](int, std::mt19937& Random) {
         return std::pair{std::string(1, "ABC"[Random() % 3]),
                          static_cast<std::int32_t>(Random() % 50)};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bed = Bed({.PageSize = 1024, .Compression = c.Compression, .Unique = c.Unique});
    TMORVATIndexTree& tree = *bed->Tree;
    std::mt19937 random(7);
    TModel model;
    int places = 0;
    for (int i = 0; i < count; ++i) {
      const auto [name, number] = c.KeyOf(i, random);
      const TBytes key = bed->Key(name, number, i + 1);
      const auto record = static_cast<std::uint32_t>(i + 1);
      ASSERT_EQ(tree.KeyExistsForInsert(key.data()), model.count(key) > 0);
      if (model.count(key) > 0) continue;
      if (i % 9 == 4) {
        // Another key first: the way kept for this one is forgotten.
        const TBytes other = bed->Key("ZZ", i, count + i + 1);
        tree.AddKey(other.data(), record + count);
        model[other] = record + count;
      }
      tree.AddKey(key.data(), record, /*KeepPlace=*/true);
      model[key] = record;
      const auto size = static_cast<std::int32_t>(model.size());
      tree.ClearRange(size);
      // From either end, as a cursor's crack may be.
      const bool from_end = i % 2 == 0;
      from_end ? tree.SetToEnd() : tree.SetToBegin();
      if (!tree.StandOnInsertedKey(key.data())) continue;
      ++places;
      const auto stood = std::tuple(bed->CurrentKey(), tree.CurrentRecordNumber(),
                                    tree.SequenceNumber(), tree.IsBOF(), tree.IsEOF());
      from_end ? tree.SetToEnd() : tree.SetToBegin();
      tree.RepositionByKey(key.data());
      EXPECT_EQ(stood, std::tuple(bed->CurrentKey(), tree.CurrentRecordNumber(),
                                  tree.SequenceNumber(), tree.IsBOF(), tree.IsEOF()))
          << "key " << i;
      EXPECT_EQ(std::get<0>(stood), key);
      EXPECT_EQ(std::get<2>(stood),
                static_cast<std::int32_t>(std::distance(model.begin(), model.find(key))) + 1);
    }
    ExpectTreeIs(*bed, model);
    EXPECT_EQ(places > 0, c.ExpectPlaces) << places;
    // A place is used once, and an edit of its index forgets it.
    const TBytes last = bed->Key("ZZZ", 1, 9 * count);
    tree.AddKey(last.data(), 1, /*KeepPlace=*/true);
    tree.RemoveKey(bed->Key("ZZ", 4, count + 5).data());
    EXPECT_FALSE(tree.StandOnInsertedKey(last.data()));
  }
}

// ---------------------------------------------------------------------------
// Tree shape

// Held-back keys added in one go: entries that come in key order are loaded
// as they lie, others sorted first; both give the same tree, also when the
// tree holds keys already (then added key by key).
TEST_F(IndexTreeTest, KeyEntriesInOrderOrNotGiveTheSameTree) {
  enum class TOrder { InOrder, Reversed, Shuffled };
  const struct {
    const char* Name;
    TOrder Order;
    bool Filled;
  } cases[] = {
      {"in order, empty tree", TOrder::InOrder, false},
      {"reversed, empty tree", TOrder::Reversed, false},
      {"shuffled, empty tree", TOrder::Shuffled, false},
      {"in order, tree with keys", TOrder::InOrder, true},
      {"shuffled, tree with keys", TOrder::Shuffled, true},
  };
  constexpr int Count = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bed = Bed({.Compression = icFull});
    // Odd numbers are already in the tree when it is filled.
    TModel model = c.Filled ? AddEvenKeys(*bed, Count) : TModel{};
    std::vector<std::pair<TBytes, std::uint32_t>> added;
    for (int i = 1; i <= Count; ++i)
      added.emplace_back(bed->Key("K", 2 * i - 1), static_cast<std::uint32_t>(Count + i));
    if (c.Order == TOrder::Reversed) std::reverse(added.begin(), added.end());
    if (c.Order == TOrder::Shuffled) std::shuffle(added.begin(), added.end(), std::mt19937(7));
    const std::size_t keySize = bed->Keys.KeySize();
    const std::size_t stride = keySize + 4;
    TBytes entries;
    for (const auto& [key, record] : added) {
      entries.insert(entries.end(), key.begin(), key.end());
      const auto number = LE<std::uint32_t>(record);
      entries.insert(entries.end(), number.begin(), number.end());
      model[key] = record;
    }
    AddKeyEntries(*bed->Tree, bed->Keys, entries.data(), Count, stride,
                  static_cast<std::uint16_t>(keySize), /*Unique=*/true);
    bed->Tree->ClearRange(static_cast<std::int32_t>(model.size()));
    ExpectTreeIs(*bed, model);
  }
}

TEST_F(IndexTreeTest, RootIsCreatedSplitAndGivenBack) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  TMORVATBufferPin pin;

  tree.AddKey(bed->Key("K", 1).data(), 1);
  ASSERT_EQ(bed->Root(), 1u);
  EXPECT_EQ(bed->Page(1, pin).PageType(), ptRootLeaf);
  pin.Release();

  // Leaves of this index hold 1,011 div 35 = 28 keys; the 29th splits the
  // root leaf into 15 and 14 under a new root of two keys.
  for (int i = 2; i <= 29; ++i)
    tree.AddKey(bed->Key("K", i).data(), static_cast<std::uint32_t>(i));
  const TMORVATPage& root = bed->Page(bed->Root(), pin);
  ASSERT_EQ(root.PageType(), ptRoot);
  ASSERT_EQ(root.NumberOfKeys(), 2);
  const auto levels = bed->Levels();
  ASSERT_EQ(levels.size(), 2u);
  ASSERT_EQ(levels[1].size(), 2u);
  TMORVATBufferPin left_pin;
  TMORVATBufferPin right_pin;
  EXPECT_EQ(bed->Page(levels[1][0], left_pin).NumberOfKeys(), 15);
  EXPECT_EQ(bed->Page(levels[1][1], right_pin).NumberOfKeys(), 14);
  EXPECT_EQ(left_pin.As<TMORVATPage>().PageType(), ptLeaf);
  pin.Release();
  left_pin.Release();
  right_pin.Release();

  // Emptied, it has no root; the one-page tree's last key frees its page.
  for (int i = 1; i <= 29; ++i)
    tree.RemoveKey(bed->Key("K", i).data());
  EXPECT_EQ(bed->Root(), 0u);
  tree.AddKey(bed->Key("K", 1).data(), 1);
  const std::uint32_t single = bed->Root();
  tree.RemoveKey(bed->Key("K", 1).data());
  EXPECT_EQ(bed->Root(), 0u);
  EXPECT_EQ(bed->File->GetHeader().NextFreePage, single);
}

// Large keys on small pages: inner pages of at most 2 and 3 keys, which the
// rule "below half of MaximumKeys" never rebalances.
TEST_F(IndexTreeTest, InnerPagesOfTwoOrThreeKeysFillEmptyAndFillAgain) {
  struct Case {
    std::uint16_t NameLength;
    std::int32_t InnerKeys;
  };
  for (const Case& c : {Case{325, 2}, Case{290, 3}}) {
    SCOPED_TRACE(c.InnerKeys);
    auto bed = Bed({.NameLength = c.NameLength});
    TMORVATIndexTree& tree = *bed->Tree;
    ASSERT_EQ(MaximumKeys(TMORVATPageKeyFormat::Of(bed->File->GetIndexDefinition(TreeIndexPos)),
                          ptInternal, bed->File->BufferSize()),
              c.InnerKeys);
    std::mt19937 random(c.InnerKeys);
    std::vector<std::int32_t> numbers(150);
    for (std::size_t i = 0; i < numbers.size(); ++i)
      numbers[i] = static_cast<std::int32_t>(i);
    std::shuffle(numbers.begin(), numbers.end(), random);
    const std::vector<std::int32_t> insert_order = numbers;
    TModel model;
    std::uint32_t pages = 0;
    for (int round = 0; round < 2; ++round) {
      // Both fillings insert in one order, so they need as many pages.
      for (std::int32_t number : insert_order) {
        const TBytes key = bed->Key("Navn", number);
        tree.AddKey(key.data(), static_cast<std::uint32_t>(number + 1));
        model[key] = static_cast<std::uint32_t>(number + 1);
        ASSERT_NO_FATAL_FAILURE(ExpectTreeIs(*bed, model));
      }
      EXPECT_GE(bed->Levels().size(), 4u);
      std::shuffle(numbers.begin(), numbers.end(), random);
      for (std::int32_t number : numbers) {
        const TBytes key = bed->Key("Navn", number);
        tree.RemoveKey(key.data());
        model.erase(key);
        ASSERT_NO_FATAL_FAILURE(ExpectTreeIs(*bed, model));
        // The root never stands over a single child.
        TMORVATBufferPin pin;
        if (bed->Root() != 0 && bed->Page(bed->Root(), pin).PageType() == ptRoot) {
          EXPECT_GE(pin.As<TMORVATPage>().NumberOfKeys(), 2);
        }
      }
      EXPECT_EQ(bed->Root(), 0u);
      // The second filling lives on the pages the first one freed.
      if (round == 0) pages = bed->File->GetHeader().NextEndingPage;
      EXPECT_EQ(bed->File->GetHeader().NextEndingPage, pages);
    }
  }
}

// A compressed leaf splits in the middle by count, then moves keys across
// the cut until both halves fit by packed size: long keys that share
// nothing beside short keys that pack to a few bytes.
TEST_F(IndexTreeTest, CompressedLeavesSplitWhereBothHalvesFit) {
  struct Case {
    const char* Name;
    std::int32_t LongNumber;   // Nummer of the long keys
    std::int32_t ShortNumber;  // Nummer of the short keys
    std::int32_t LastNumber;   // Nummer of the long key that splits the leaf
    bool LeftGetsFewer;        // the left half ends below half the keys
  };
  const Case cases[] = {
      {"long keys first, the new one in front", 1, 2, 0, true},
      {"short keys first, the new one at the end", 2, 1, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bed = Bed({.Compression = icFull, .NameLength = 120, .NumberFirst = true});
    TMORVATIndexTree& tree = *bed->Tree;
    std::mt19937 random(7);
    auto long_name = [&] {
      std::string name(120, ' ');
      for (char& ch : name)
        ch = static_cast<char>('A' + random() % 26);
      return name;
    };
    TModel model;
    auto add = [&](const TBytes& Key) {
      tree.AddKey(Key.data(), static_cast<std::uint32_t>(model.size() + 1));
      model[Key] = static_cast<std::uint32_t>(model.size() + 1);
    };
    for (int i = 0; i < 7; ++i)
      add(bed->Key(long_name(), c.LongNumber));
    // Short keys while the one leaf has room for them and not for another
    // long key.
    TMORVATBufferPin pin;
    for (int i = 100;; ++i) {
      TMORVATPage& root = bed->Page(bed->Root(), pin);
      ASSERT_EQ(root.PageType(), ptRootLeaf);
      if (root.CompressedSize() + 20 > bed->File->BufferSize()) break;
      pin.Release();
      add(bed->Key("A" + std::to_string(i), c.ShortNumber));
    }
    const std::int32_t count = pin.As<TMORVATPage>().NumberOfKeys() + 1;
    pin.Release();
    add(bed->Key(long_name(), c.LastNumber));
    ExpectTreeIs(*bed, model);
    const auto levels = bed->Levels();
    ASSERT_EQ(levels.size(), 2u);
    ASSERT_EQ(levels[1].size(), 2u);
    const std::int32_t left = bed->Page(levels[1][0], pin).NumberOfKeys();
    EXPECT_FALSE(pin.As<TMORVATPage>().PageDataOverflowed());
    pin.Release();
    EXPECT_FALSE(bed->Page(levels[1][1], pin).PageDataOverflowed());
    pin.Release();
    if (c.LeftGetsFewer)
      EXPECT_LT(left, count - count / 2);
    else
      EXPECT_GT(left, count - count / 2);
  }
}

TEST_F(IndexTreeTest, DeletingAMissingKeyRaisesAndChangesNothing) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  const TModel model = AddEvenKeys(*bed, 500);
  ASSERT_GE(bed->Levels().size(), 2u);
  bed->Flush();
  const TBytes before = mtest::ReadBytes(bed->FileName);

  // Below every key, between two keys on a leaf and across leaves, above
  // every key; and a key that differs from a present one in its last byte.
  for (std::int32_t number : {-5, 1, 31, 501, 2001}) {
    SCOPED_TRACE(number);
    const TBytes missing = bed->Key("K", number);
    EXPECT_THAT([&] { tree.RemoveKey(missing.data()); }, Raises(ErrIndexPagesCorrupt));
    EXPECT_THAT([&] { tree.ReplaceKey(missing.data(), bed->Key("K", 3).data(), 9); },
                Raises(ErrIndexPagesCorrupt));
  }
  EXPECT_FALSE(tree.KeyExists(bed->Key("K", 3).data()));
  bed->Flush();
  EXPECT_EQ(mtest::ReadBytes(bed->FileName), before);
  ExpectTreeIs(*bed, model);
  // The same without a tree.
  tree.RemoveKey(bed->Key("K", 2).data());
  for (const auto& [key, record] : model)
    if (key != bed->Key("K", 2)) tree.RemoveKey(key.data());
  EXPECT_THAT([&] { tree.RemoveKey(bed->Key("K", 2).data()); }, Raises(ErrIndexPagesCorrupt));
}

TEST_F(IndexTreeTest, APageThatPointsBackToAnAncestorStopsEveryDescentAt64Levels) {
  auto bed = Bed({.NameLength = 290});  // three keys a page
  TMORVATIndexTree& tree = *bed->Tree;
  for (int i = 0; i < 100; ++i)
    tree.AddKey(bed->Key("Navn", i).data(), static_cast<std::uint32_t>(i + 1));
  tree.ClearRange(100);
  const auto levels = bed->Levels();
  ASSERT_GE(levels.size(), 4u);
  // Every child of the first page of level 3 becomes its parent, a page of
  // level 2: a descent through it would never end.
  const std::uint32_t parent = levels[1][0];
  TMORVATBufferPin pin;
  TMORVATPage& page = bed->Page(levels[2][0], pin);
  const TBytes key(page.GetKey(1), page.GetKey(1) + bed->Keys.KeySize());
  for (std::int32_t pos = 1; pos <= page.NumberOfKeys(); ++pos)
    page.SetRecordNumber(pos, parent);
  pin.Release();
  bed->Flush();
  const TBytes damaged = mtest::ReadBytes(bed->FileName);

  EXPECT_THAT([&] { tree.SearchKey(key.data(), true, false); }, Raises(ErrIndexPagesCorrupt));
  EXPECT_THAT([&] { tree.KeyExists(key.data()); }, Raises(ErrIndexPagesCorrupt));
  EXPECT_THAT([&] { tree.KeyExistsForRecord(key.data(), 1); }, Raises(ErrIndexPagesCorrupt));
  EXPECT_THAT([&] { tree.AddKey(bed->Key("Navn", -1).data(), 1); }, Raises(ErrIndexPagesCorrupt));
  EXPECT_THAT([&] { tree.RemoveKey(key.data()); }, Raises(ErrIndexPagesCorrupt));
  EXPECT_FALSE(tree.VerifyIndexPage(bed->Root(), nullptr, 100, RecordSlots));
  // The edits stopped before changing a count.
  bed->Flush();
  EXPECT_EQ(mtest::ReadBytes(bed->FileName), damaged);
}

TEST_F(IndexTreeTest, FreeingAnIndexGivesEveryPageToTheFreeChainOnce) {
  auto bed = Bed({.NameLength = 290});  // three keys a page
  TMORVATIndexTree& tree = *bed->Tree;
  const TModel model = AddEvenKeys(*bed, 100);
  const std::int32_t pages = bed->File->IOBlocksUsed();
  ASSERT_GE(bed->Levels().size(), 4u);

  tree.FreeIndexPages();
  EXPECT_EQ(bed->Root(), 0u);
  EXPECT_TRUE(tree.IsBOF() && tree.IsEOF());
  std::vector<std::uint32_t> chain;
  for (std::uint32_t number = bed->File->GetHeader().NextFreePage;
       number != 0 && chain.size() <= static_cast<std::size_t>(pages);) {
    chain.push_back(number);
    TMORVATBufferPin pin;
    number = bed->Page(number, pin).RightNumber();
  }
  std::sort(chain.begin(), chain.end());
  std::vector<std::uint32_t> all(static_cast<std::size_t>(pages));
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint32_t>(i + 1);
  EXPECT_EQ(chain, all);

  // The keys come back on the same pages.
  EXPECT_EQ(AddEvenKeys(*bed, 100), model);
  ExpectTreeIs(*bed, model);
  EXPECT_EQ(bed->File->IOBlocksUsed(), pages);

  // A child that two keys name would join the free chain twice.
  const auto levels = bed->Levels();
  TMORVATBufferPin pin;
  TMORVATPage& parent = bed->Page(levels[1][0], pin);
  parent.SetRecordNumber(2, parent.GetRecordNumber(1));
  pin.Release();
  const std::uint32_t root = bed->Root();
  const std::uint32_t head = bed->File->GetHeader().NextFreePage;
  EXPECT_THAT([&] { tree.FreeIndexPages(); }, Raises(ErrIndexPagesCorrupt));
  // The fault was found before any page was released.
  EXPECT_EQ(bed->File->GetHeader().NextFreePage, head);
  EXPECT_EQ(bed->Root(), root);
}

TEST_F(IndexTreeTest, VerifyIndexPageFindsDamage) {
  struct Case {
    const char* Name;
    // Damages a copy of a sound two-level tree of 200 keys (record numbers
    // 1 .. 200); the count and record slots given to the check.
    std::function<void(TTreeBed&, const std::vector<std::vector<std::uint32_t>>&)> Damage;
    std::int32_t Count = 200;
    std::int32_t Slots = 200;
  };
  auto on_page = [](std::size_t Level, std::size_t Index, auto Change) {
    return [=](TTreeBed& Bed, const std::vector<std::vector<std::uint32_t>>& Levels) {
      TMORVATBufferPin pin;
      Change(Bed, Bed.Page(Levels[Level][Index], pin));
    };
  };
  const Case cases[] = {
      {"sound", [](TTreeBed&, const auto&) {}},
      {"another record count", [](TTreeBed&, const auto&) {}, 199},
      {"a record number past the slots", [](TTreeBed&, const auto&) {}, 200, 199},
      {"keys out of order", on_page(1, 1,
                                    [](TTreeBed& Bed, TMORVATPage& Page) {
                                      Page.UpdateKey(Bed.Key("K", 1).data(), 2);
                                    })},
      {"a leaf key at its parent's next key",
       on_page(1, 0,
               [](TTreeBed& Bed, TMORVATPage& Page) {
                 TMORVATBufferPin pin;
                 const std::uint32_t right = Page.RightNumber();
                 Page.UpdateKey(Bed.Page(right, pin).GetKey(1), Page.NumberOfKeys());
               })},
      {"a parent key other than its child's first key",
       on_page(
           0, 0,
           [](TTreeBed& Bed, TMORVATPage& Page) { Page.UpdateKey(Bed.Key("K", 3).data(), 2); })},
      {"a wrong lower-key count", on_page(0, 0,
                                          [](TTreeBed&, TMORVATPage& Page) {
                                            Page.SetLowerKeyCount(1, Page.GetLowerKeyCount(1) + 1);
                                          })},
      {"a broken left link",
       on_page(1, 2, [](TTreeBed&, TMORVATPage& Page) { Page.SetLeftNumber(0); })},
      {"a right link past the level's end",
       on_page(1, 0, [](TTreeBed&, TMORVATPage& Page) { Page.SetRightNumber(Page.Number()); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bed = Bed();
    AddEvenKeys(*bed, 200);
    const auto levels = bed->Levels();
    ASSERT_EQ(levels.size(), 2u);
    c.Damage(*bed, levels);
    EXPECT_EQ(bed->Tree->VerifyIndexPage(bed->Root(), nullptr, c.Count, c.Slots),
              std::string(c.Name) == "sound");
  }
}

// ---------------------------------------------------------------------------
// Positions and ranges

TEST_F(IndexTreeTest, SearchesNearestAndExactIncludingPastTheEnd) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 100);  // K 2 .. 200, sequence number = number / 2
  struct Case {
    std::int32_t Number;
    bool Nearest;
    bool Found;
    std::int32_t Sequence;  // where the cursor ends; 0: it did not move
    bool AtEnd;
  };
  const Case cases[] = {
      {-7, true, false, 1, false},   {2, false, true, 1, false},    {51, true, false, 26, false},
      {51, false, false, 0, false},  {200, true, true, 100, false}, {201, true, false, 100, true},
      {999, false, false, 0, false}, {120, false, true, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Number);
    tree.SetToSequenceNumber(50);
    const bool found = tree.SearchKey(bed->Key("K", c.Number).data(), c.Nearest, false);
    EXPECT_EQ(found, c.Found);
    EXPECT_EQ(tree.SequenceNumber(), c.Sequence == 0 ? 50 : c.Sequence);
    EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2 * (c.Sequence == 0 ? 50 : c.Sequence)));
    EXPECT_EQ(tree.IsEOF(), c.AtEnd);
    EXPECT_FALSE(tree.IsBOF());
  }
  // Exact lookups ignore the position's range and keep the sequence number.
  tree.SetToSequenceNumber(10);
  EXPECT_TRUE(tree.FindKeyAndSequence(bed->Key("K", 140).data()));
  EXPECT_EQ(tree.SequenceNumber(), 70);
  EXPECT_FALSE(tree.FindKeyAndSequence(bed->Key("K", 141).data()));
  EXPECT_EQ(tree.SequenceNumber(), 70);
  EXPECT_TRUE(tree.FindExactKey(bed->Key("K", 60).data()));
  EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 60));
  EXPECT_EQ(tree.SequenceNumber(), 70);
}

TEST_F(IndexTreeTest, ExactFindIgnoresTheRecordIDOfANonUniqueKey) {
  auto bed = Bed({.Unique = false});
  TMORVATIndexTree& tree = *bed->Tree;
  // Three records named "B" with IDs 30, 10, 20, between "A" and "C".
  const std::pair<const char*, std::int32_t> records[] = {
      {"A", 5}, {"B", 30}, {"B", 10}, {"B", 20}, {"C", 1}};
  std::uint32_t number = 0;
  for (const auto& [name, id] : records)
    tree.AddKey(bed->Key(name, 7, id).data(), ++number);
  tree.ClearRange(5);
  EXPECT_TRUE(tree.FindExactKey(bed->Key("B", 7, 99).data()));
  EXPECT_EQ(bed->CurrentKey(), bed->Key("B", 7, 10));
  EXPECT_EQ(tree.CurrentRecordNumber(), 3u);
  EXPECT_FALSE(tree.FindExactKey(bed->Key("B", 8, 10).data()));
  EXPECT_FALSE(tree.KeyExists(bed->Key("B", 7, 99).data()));
  EXPECT_TRUE(tree.KeyExists(bed->Key("B", 7, 20).data()));
}

TEST_F(IndexTreeTest, RangeBoundsAndPositionsAcrossLeaves) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 200);
  const auto levels = bed->Levels();
  ASSERT_EQ(levels.size(), 2u);
  // The first two leaves: the keys around their border.
  TMORVATBufferPin pin;
  const std::int32_t first_leaf_keys = bed->Page(levels[1][0], pin).NumberOfKeys();
  pin.Release();
  const std::int32_t border = 2 * first_leaf_keys;  // the first leaf's last number

  struct Case {
    const char* Name;
    std::int32_t Begin;
    std::int32_t End;
    std::int32_t First;  // sequence numbers; 0 and 0: an empty range
    std::int32_t Last;
  };
  const Case cases[] = {
      {"whole", 0, 1000, 1, 200},
      {"ending before the second leaf's first key", 0, border + 1, 1, first_leaf_keys},
      {"beginning after the first leaf's last key", border + 1, 1000, first_leaf_keys + 1, 200},
      {"between two keys", 51, 51, 26, 25},
      {"one key", 50, 50, 25, 25},
      {"below every key", -9, -1, 1, 0},
      {"begin after end", 100, 20, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    tree.SetBeginKey(bed->Key("K", c.Begin).data());
    tree.SetEndKey(bed->Key("K", c.End).data());
    tree.SetRangeInEffect(true);
    tree.CalcRangeSequenceNumbers(200);
    EXPECT_EQ(tree.BeginSequenceNumber(), c.First);
    EXPECT_EQ(tree.EndSequenceNumber(), c.Last);
    const std::int32_t count = c.First > 0 && c.Last >= c.First ? c.Last - c.First + 1 : 0;
    EXPECT_EQ(tree.VisibleRecordCount(), count);
    tree.SetToEndOfRange();
    if (count == 0) {
      EXPECT_TRUE(tree.IsBOF() && tree.IsEOF());
      continue;
    }
    EXPECT_EQ(tree.SequenceNumber(), c.Last);
    EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2 * c.Last));
    tree.SetToBeginOfRange();
    EXPECT_EQ(tree.SequenceNumber(), c.First);
    EXPECT_EQ(tree.RecordNumber(), 1);
    // A search outside the range stands at its ends.
    EXPECT_FALSE(tree.SearchKey(bed->Key("K", -100).data(), true, false));
    EXPECT_EQ(tree.SequenceNumber(), c.First);
    EXPECT_FALSE(tree.SearchKey(bed->Key("K", 5000).data(), true, false));
    EXPECT_EQ(tree.SequenceNumber(), c.Last);
    EXPECT_TRUE(tree.IsEOF());
    // The n-th record of the range.
    tree.SetToSequenceNumber(count);
    EXPECT_EQ(tree.SequenceNumber(), c.Last);
    tree.SetToSequenceNumber(count + 1);
    EXPECT_TRUE(tree.IsEOF());
    tree.SetToSequenceNumber(0);
    EXPECT_TRUE(tree.IsBOF());
    EXPECT_EQ(tree.SequenceNumber(), c.First);
  }
}

TEST_F(IndexTreeTest, MovesStopAtBothEnds) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 300);  // three leaves and more
  struct Case {
    std::int32_t From;
    std::int32_t By;
    std::int32_t To;
    bool AtBeginning;
    bool AtEnd;
  };
  const Case cases[] = {
      {298, 5, 300, false, true},   {2, -5, 1, true, false},     {1, 299, 300, false, false},
      {300, -299, 1, false, false}, {150, 0, 150, false, false}, {10, 37, 47, false, false},
      {300, 1, 300, false, true},   {1, -1, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.From) + " by " + std::to_string(c.By));
    tree.SetToSequenceNumber(c.From);
    tree.MoveBy(c.By);
    EXPECT_EQ(tree.SequenceNumber(), c.To);
    EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2 * c.To));
    EXPECT_EQ(tree.IsBOF(), c.AtBeginning);
    EXPECT_EQ(tree.IsEOF(), c.AtEnd);
  }
  // The whole index forwards and backwards, one key at a time.
  tree.SetToBegin();
  EXPECT_TRUE(tree.IsBOF());
  std::int32_t seen = 1;
  for (tree.MoveBy(1); !tree.IsEOF(); tree.MoveBy(1))
    EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2 * ++seen));
  EXPECT_EQ(seen, 300);
  tree.SetToEnd();
  EXPECT_TRUE(tree.IsEOF());
  for (tree.MoveBy(-1); !tree.IsBOF(); tree.MoveBy(-1))
    EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2 * --seen));
  EXPECT_EQ(seen, 1);
}

TEST_F(IndexTreeTest, EmptyIndexLeavesBothFlagsSet) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  tree.ClearRange(0);
  const std::function<void()> moves[] = {
      [&] { tree.SetToBegin(); },
      [&] { tree.SetToEnd(); },
      [&] { tree.MoveBy(1); },
      [&] { tree.MoveBy(-3); },
      [&] { tree.SetToSequenceNumber(1); },
      [&] { EXPECT_FALSE(tree.SearchKey(bed->Key("K", 1).data(), true, false)); },
  };
  for (const auto& move : moves) {
    tree.SetBOF(false);
    tree.SetEOF(false);
    move();
    EXPECT_TRUE(tree.IsBOF());
    EXPECT_TRUE(tree.IsEOF());
    EXPECT_EQ(tree.GetCurrentKey(), nullptr);
  }
  // Records arrive: a cursor on no key enters at either end.
  AddEvenKeys(*bed, 10);
  tree.MoveBy(1);
  EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2));
  EXPECT_FALSE(tree.IsBOF() || tree.IsEOF());
  tree.SetEmpty();
  tree.ClearRange(10);
  tree.MoveBy(-2);
  EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 18));
  // A range that holds nothing on a table with records empties the cursor.
  tree.SetBeginKey(bed->Key("K", 7).data());
  tree.SetEndKey(bed->Key("K", 7).data());
  tree.SetRangeInEffect(true);
  tree.CalcRangeSequenceNumbers(10);
  tree.SetToBegin();
  EXPECT_TRUE(tree.IsBOF() && tree.IsEOF());
}

TEST_F(IndexTreeTest, RepositioningKeepsACrackOnlyAtTheEnds) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 50);
  struct Case {
    bool Begin;  // SetToBegin, else SetToEnd, before the search
    std::int32_t Number;
    bool AtBeginning;
    bool AtEnd;
  };
  const Case cases[] = {
      {true, 2, true, false},    {true, 1, true, false},    {true, 40, false, false},
      {false, 100, false, true}, {false, 101, false, true}, {false, 40, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Number);
    c.Begin ? tree.SetToBegin() : tree.SetToEnd();
    tree.RepositionByKey(bed->Key("K", c.Number).data());
    EXPECT_EQ(tree.IsBOF(), c.AtBeginning);
    EXPECT_EQ(tree.IsEOF(), c.AtEnd);
  }
}

TEST_F(IndexTreeTest, MovesFindTheCurrentKeyAgainAfterItsLeafChanged) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 100);
  tree.SetToSequenceNumber(30);  // K 60
  // Keys arrive before the current one: it moves on its leaf, and the leaf
  // splits.
  for (std::int32_t number = 1; number <= 61; number += 2)
    tree.AddKey(bed->Key("K", number).data(), 600);
  tree.ClearRange(131);
  tree.MoveBy(1);
  EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 61));
  EXPECT_EQ(tree.SequenceNumber(), 61);
  // The current key itself gone: the move goes from its place, so the key
  // found in its place is the step forward, and a step back passes it.
  tree.RemoveKey(bed->Key("K", 61).data());
  tree.ClearRange(130);
  tree.MoveBy(1);
  EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 62));
  EXPECT_EQ(tree.SequenceNumber(), 61);
  tree.RemoveKey(bed->Key("K", 62).data());
  tree.ClearRange(129);
  tree.MoveBy(-1);
  EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 60));
  EXPECT_EQ(tree.SequenceNumber(), 60);
}

// A search looks at the current leaf and its neighbours before it descends
// from the root, and a step along the index moves on the copy of the
// current leaf: a search must end where a descent ends, with the same
// sequence number, and a step on the key after (before) the current one,
// also when another tree of the file (another cursor's) or this one changed
// the index since, and after a find that kept an older sequence number.
// Probes mostly rise a few keys at a time, as a join's lookups do, and now
// and then fall back or jump.
TEST_F(IndexTreeTest, SearchesNearTheLastPositionEndWhereADescentEnds) {
  for (const bool statistics : {true, false}) {
    SCOPED_TRACE(statistics ? "key statistics" : "no key statistics");
    auto bed = Bed({.Statistics = statistics});
    TMORVATIndexTree& tree = *bed->Tree;
    TModel model = AddEvenKeys(*bed, 400);  // K 2 .. 800
    ASSERT_GE(bed->Levels().size(), 2u);
    // A search for a key of the current leaf reads that leaf alone (with
    // lower-key counts, which the sequence numbers come from).
    tree.SearchKey(bed->Key("K", 100).data(), true, false);
    const std::uint64_t fetches = bed->Fetches();
    EXPECT_TRUE(tree.SearchKey(bed->Key("K", 100).data(), true, false));
    if (statistics) {
      EXPECT_EQ(bed->Fetches() - fetches, 1u);
    }
    TMORVATIndexTree other(*bed->File, bed->Keys);
    // Its position dropped before each search: it descends from the root.
    TMORVATIndexTree fresh(*bed->File, bed->Keys);
    std::mt19937 random(7);
    const auto below = [&](std::int32_t Bound) {
      return static_cast<std::int32_t>(random() % Bound);
    };
    std::int32_t probe = 0;
    std::uint32_t nextID = 1000;
    // Whether the tree's sequence number was counted since the last change.
    bool counted = true;
    for (int step = 0; step < 4000; ++step) {
      if (below(8) == 0) {
        // A key added or removed by another cursor's tree or by this one,
        // half of them close to where the tree stands.
        TMORVATIndexTree& editor = below(2) == 0 ? other : tree;
        const TBytes key = bed->Key("K", below(2) == 0 ? probe + below(8) - 2 : below(820));
        if (model.erase(key) == 1) {
          editor.RemoveKey(key.data());
        } else {
          editor.AddKey(key.data(), ++nextID);
          model[key] = nextID;
        }
        tree.ClearRange(static_cast<std::int32_t>(model.size()));
        counted = false;
      }
      if (below(60) == 0) {
        // Stands on a key, the sequence number left as it was.
        tree.FindExactKey(model.begin()->first.data());
        counted = false;
      }
      // A step (the probe stays near where the tree stands) or a search.
      const std::int32_t kind = below(40);
      if (kind == 0) {
        probe = below(820);
      } else if (kind < 6) {
        probe = std::max(0, probe - below(40));
      } else if (kind < 30) {
        probe = (probe + below(12)) % 820;
      }
      if (kind >= 30 && !tree.IsBOF() && !tree.IsEOF()) {
        // A step along the index from where the cursor stands; a current key
        // that another tree removed is found again by key first, and the
        // step goes from its place: forward to the key found in its place.
        const bool forward = kind < 35;
        const TBytes current = bed->CurrentKey();
        if (current.empty()) continue;
        const auto at = model.lower_bound(current);
        const bool gone = at == model.end() || at->first != current;
        auto target = at;
        if (forward) {
          if (at == model.end() || (!gone && std::next(at) == model.end())) continue;
          if (!gone) target = std::next(at);
        } else {
          if (at == model.begin()) continue;
          target = std::prev(at);
        }
        tree.MoveBy(forward ? 1 : -1);
        ASSERT_EQ(bed->CurrentKey(), target->first) << step;
        // Counted on from the last search's sequence number, which only a
        // search brings up to date after a change.
        if (statistics && counted) {
          ASSERT_EQ(tree.SequenceNumber(), std::distance(model.begin(), target) + 1) << step;
        }
        continue;
      }
      const bool nearest = below(5) != 0;
      const TBytes key = bed->Key("K", probe);
      fresh.SetEmpty();
      fresh.ClearRange(static_cast<std::int32_t>(model.size()));
      const bool expected = fresh.SearchKey(key.data(), nearest, false);
      const std::int32_t before = tree.SequenceNumber();
      const TBytes beforeKey = bed->CurrentKey();
      ASSERT_EQ(tree.SearchKey(key.data(), nearest, false), expected) << probe;
      if (!nearest && !expected) {
        // Nothing moved.
        ASSERT_EQ(tree.SequenceNumber(), before);
        ASSERT_EQ(bed->CurrentKey(), beforeKey);
        continue;
      }
      counted = true;
      ASSERT_EQ(tree.SequenceNumber(), fresh.SequenceNumber()) << probe;
      ASSERT_EQ(tree.CurrentRecordNumber(), fresh.CurrentRecordNumber()) << probe;
      ASSERT_EQ(tree.IsEOF(), fresh.IsEOF()) << probe;
      ASSERT_EQ(tree.IsBOF(), fresh.IsBOF()) << probe;
      if (statistics && expected) {
        ASSERT_EQ(tree.SequenceNumber(), std::distance(model.begin(), model.find(key)) + 1);
      }
    }
    ExpectTreeIs(*bed, model);
  }
}

TEST_F(IndexTreeTest, FilterBitmapHidesRecords) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 120);  // K 2n has record number n
  TMORVATSparseBitmap bitmap(/*Minimal=*/false);
  bitmap.SetBitCount(200);
  for (std::int32_t record : {3, 4, 50, 51, 90, 117})
    bitmap.SetBit(record);
  tree.SetFilterBitmap(&bitmap, 6);
  tree.CalcRangeSequenceNumbers(120);
  EXPECT_EQ(tree.VisibleRecordCount(), 6);

  tree.SetToBegin();
  EXPECT_EQ(tree.CurrentRecordNumber(), 3u);
  std::vector<std::uint32_t> seen{tree.CurrentRecordNumber()};
  for (tree.MoveBy(1); !tree.IsEOF(); tree.MoveBy(1))
    seen.push_back(tree.CurrentRecordNumber());
  EXPECT_THAT(seen, testing::ElementsAre(3, 4, 50, 51, 90, 117));
  EXPECT_EQ(tree.SequenceNumber(), 117);  // sequence numbers count every key

  EXPECT_FALSE(tree.SearchKey(bed->Key("K", 20).data(), true, false));  // record 10: hidden
  EXPECT_EQ(tree.CurrentRecordNumber(), 50u);
  EXPECT_TRUE(tree.SearchKey(bed->Key("K", 180).data(), true, false));
  EXPECT_FALSE(tree.SearchKey(bed->Key("K", 236).data(), true, false));  // past the last
  EXPECT_EQ(tree.CurrentRecordNumber(), 117u);
  EXPECT_TRUE(tree.IsEOF());
  tree.SetToSequenceNumber(60);  // record 60 is hidden: the next visible one
  EXPECT_EQ(tree.CurrentRecordNumber(), 90u);

  tree.SetFilterBitmap(nullptr, 0);
  tree.CalcRangeSequenceNumbers(120);
  tree.SetToBegin();
  EXPECT_EQ(tree.CurrentRecordNumber(), 1u);
}

TEST_F(IndexTreeTest, RangeOfAnIndexWithoutKeyStatisticsIsNotEmpty) {
  auto bed = Bed({.Statistics = false});
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 200);
  ASSERT_GE(bed->Levels().back().size(), 5u);
  // A range over several leaves.
  tree.SetBeginKey(bed->Key("K", 30).data());
  tree.SetEndKey(bed->Key("K", 330).data());
  tree.SetRangeInEffect(true);
  tree.CalcRangeSequenceNumbers(200);
  EXPECT_GT(tree.VisibleRecordCount(), 0);
  tree.SetToBegin();
  std::vector<TBytes> seen{bed->CurrentKey()};
  for (tree.MoveBy(1); !tree.IsEOF(); tree.MoveBy(1))
    seen.push_back(bed->CurrentKey());
  ASSERT_EQ(seen.size(), 151u);
  EXPECT_EQ(seen.front(), bed->Key("K", 30));
  EXPECT_EQ(seen.back(), bed->Key("K", 330));
  // A range between two keys holds nothing.
  tree.SetBeginKey(bed->Key("K", 31).data());
  tree.SetEndKey(bed->Key("K", 31).data());
  tree.CalcRangeSequenceNumbers(200);
  EXPECT_EQ(tree.VisibleRecordCount(), 0);
}

TEST_F(IndexTreeTest, PositioningBySequenceNumberReadsThreeDescentsOfPages) {
  // The same positionings on a small and a large tree: the pages read are
  // three descents (range start, range end, the wanted key) whatever the
  // number of keys.
  for (int count : {300, 20'000}) {
    SCOPED_TRACE(count);
    auto bed = Bed();
    TModel model = AddEvenKeys(*bed, count);
    const auto depth = static_cast<std::uint64_t>(bed->Levels().size());
    TMORVATIndexTree& tree = *bed->Tree;
    for (std::int32_t wanted : {1, count / 3, count / 2 + 1, count}) {
      const std::uint64_t before = bed->Fetches();
      tree.SetToSequenceNumber(wanted);
      EXPECT_EQ(bed->Fetches() - before, 3 * depth);
      EXPECT_EQ(bed->CurrentKey(), bed->Key("K", 2 * wanted));
    }
    // With a range: at most one neighbour leaf more for each end.
    tree.SetBeginKey(bed->Key("K", 3).data());
    tree.SetEndKey(bed->Key("K", 2 * count - 1).data());
    tree.SetRangeInEffect(true);
    tree.CalcRangeSequenceNumbers(count);
    const std::uint64_t before = bed->Fetches();
    tree.SetToSequenceNumber(count / 2);
    EXPECT_LE(bed->Fetches() - before, 3 * depth + 2);
    EXPECT_EQ(tree.RecordNumber(), count / 2);
  }
}

// ---------------------------------------------------------------------------
// Other processes

TEST_F(IndexTreeTest, SearchStartsOverWhenAnotherProcessChangedTheTableBetweenPageReads) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  TModel model = AddEvenKeys(*bed, 1000);
  ASSERT_GE(bed->Levels().size(), 3u);
  // Opened again shared (a new file is its creator's alone), with a cold
  // cache: every page read misses.
  bed->Flush();
  bed->File->CloseFile();
  bed->File->OpenFile();

  // The other process: an opener of the same file with its own cache.
  mtest::TFakeTable other_owner;
  auto other_file = bed->NewFile(other_owner);
  other_file->OpenFile();
  TMORVATKeyBuilder other_keys;
  other_keys.LoadKeyDefinition(TreeIndexPos, other_file->GetIndexDefinition(TreeIndexPos),
                               bed->Layout);
  TMORVATIndexTree other(*other_file, other_keys);

  int misses = 0;
  bed->Owner.OnReadLockForMiss = [&] {
    // After the root was read, before the page below it: the other process
    // doubles the table (new keys between the old ones, new levels), then
    // the change is found and this process drops its cache.
    if (++misses != 2) return false;
    for (std::int32_t number = 1; number < 2000; number += 2) {
      const TBytes key = bed->Key("K", number);
      other.AddKey(key.data(), 5000);
      model[key] = 5000;
    }
    other.RemoveKey(bed->Key("K", 1000).data());
    model.erase(bed->Key("K", 1000));
    other_file->FlushBuffers();
    other_file->WriteHeader(false);
    bed->File->FreeBuffers();
    EXPECT_TRUE(bed->File->CheckForChanges());
    return true;
  };
  const TBytes wanted = bed->Key("K", 1001);
  EXPECT_TRUE(tree.FindKeyAndSequence(wanted.data()));
  EXPECT_GE(misses, 2);
  EXPECT_EQ(tree.SequenceNumber(), std::distance(model.begin(), model.find(wanted)) + 1);
  EXPECT_EQ(tree.CurrentRecordNumber(), 5000u);
  bed->Owner.OnReadLockForMiss = nullptr;
  EXPECT_FALSE(tree.KeyExists(bed->Key("K", 1000).data()));
  ExpectTreeIs(*bed, model);
}

// ---------------------------------------------------------------------------
// Lookups, scans and names

TEST_F(IndexTreeTest, KeyExistsForRecordChecksTheWayDown) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 200);
  const TBytes key = bed->Key("K", 300);  // record 150
  EXPECT_TRUE(tree.KeyExistsForRecord(key.data(), 150));
  EXPECT_FALSE(tree.KeyExistsForRecord(key.data(), 151));
  EXPECT_FALSE(tree.KeyExistsForRecord(bed->Key("K", 301).data(), 150));
  // A parent key that is no longer its child's first key.
  const auto levels = bed->Levels();
  TMORVATBufferPin pin;
  TMORVATPage& root = bed->Page(levels[0][0], pin);
  std::int32_t pos = 1;
  for (; pos < root.NumberOfKeys(); ++pos) {
    if (std::memcmp(root.GetKey(pos + 1), key.data(), key.size()) > 0) break;
  }
  TBytes lowered(root.GetKey(pos), root.GetKey(pos) + key.size());
  lowered.back() -= 1;
  root.UpdateKey(lowered.data(), pos);
  pin.Release();
  EXPECT_FALSE(tree.KeyExistsForRecord(key.data(), 150));
}

TEST_F(IndexTreeTest, ScansAndReadAheadCounts) {
  auto bed = Bed();
  TMORVATIndexTree& tree = *bed->Tree;
  AddEvenKeys(*bed, 200);  // K 2n has record number n
  TMORVATSparseBitmap bitmap(/*Minimal=*/false);
  bitmap.SetBitCount(300);
  EXPECT_TRUE(tree.AddKeysToBitmap(bed->Key("K", 9).data(), bed->Key("K", 180).data(), bitmap));
  EXPECT_EQ(bitmap.TotalBitsSet(), 86);  // records 5 .. 90
  EXPECT_TRUE(bitmap.BitSet(5) && bitmap.BitSet(90) && !bitmap.BitSet(4) && !bitmap.BitSet(91));
  TMORVATSparseBitmap none(/*Minimal=*/false);
  none.SetBitCount(300);
  EXPECT_TRUE(tree.AddKeysToBitmap(bed->Key("K", 9).data(), bed->Key("K", 8).data(), none));
  EXPECT_EQ(none.TotalBitsSet(), 0);

  // Record numbers run on by one along the keys, within the current leaf.
  tree.SetToSequenceNumber(3);
  const std::int32_t on_leaf = tree.CurrentPage().NumberOfKeys();
  EXPECT_EQ(tree.CountConsecutiveRecords(5, ReadAheadForward), 5);
  EXPECT_EQ(tree.CountConsecutiveRecords(1000, ReadAheadForward), on_leaf - 2);
  EXPECT_EQ(tree.CountConsecutiveRecords(1000, ReadAheadBackward), 3);
  tree.RemoveKey(bed->Key("K", 8).data());  // record 4 leaves the run
  tree.ClearRange(199);
  tree.SetToSequenceNumber(2);
  EXPECT_EQ(tree.CountConsecutiveRecords(1000, ReadAheadForward), 2);
}

TEST_F(IndexTreeTest, IndexNamesAndKeyViolations) {
  auto bed = Bed({}, /*SecondIndex=*/true);
  struct Case {
    const char* Name;
    std::int32_t Pos;  // -1: 10022
  };
  const Case cases[] = {{"Navne", 1}, {"NUMRE", 2},     {"navne", 1},
                        {"", 0},      {"Sys Text", -1}, {"Ukendt", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Pos >= 0) {
      EXPECT_EQ(TMORVATIndexTree::IndexPosOfName(*bed->File, c.Name), c.Pos);
      continue;
    }
    EXPECT_THAT([&] { TMORVATIndexTree::IndexPosOfName(*bed->File, c.Name); },
                testing::Throws<EMORVATEngineError>(testing::AllOf(
                    testing::Property(&EMORVATEngineError::ErrorCode, ErrInvalidIndexName),
                    testing::Property(&EMORVATEngineError::ErrorIndexName, c.Name),
                    testing::Property(&EMORVATEngineError::ErrorTableName, "Kunder"))));
  }

  EXPECT_THAT([&] { bed->Tree->RaiseKeyViolation(); },
              testing::Throws<EMORVATEngineError>(
                  testing::AllOf(testing::Property(&EMORVATEngineError::ErrorCode, ErrDuplicateKey),
                                 testing::Property(&EMORVATEngineError::ErrorIndexName, "Navne"))));
  TMORVATKeyBuilder primary_keys;
  primary_keys.LoadKeyDefinition(PrimaryIndexPos, AutoPrimaryIndexDefinition, bed->Layout);
  TMORVATIndexTree primary(*bed->File, primary_keys);
  EXPECT_THAT([&] { primary.RaiseKeyViolation(); },
              testing::Throws<EMORVATEngineError>(
                  testing::Property(&EMORVATEngineError::ErrorIndexName, "Primary")));
  EXPECT_TRUE(primary.GetIndexKeyUnique(PrimaryIndexPos));
}

}  // namespace
}  // namespace morvat::test
