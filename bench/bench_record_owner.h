#pragma once

// The record owner of the benchmarks' record layouts: a table named "Bench"
// whose counters stay 0 and which has no BLOB fields.

#include <cstdint>
#include <string>

#include "engine/cursor/record_layout.h"

class TBenchRecordOwner : public morvat::TMORVATRecordOwner {
 public:
  std::string ProperTableName() const override { return "Bench"; }
  std::string ProperDatabaseName() const override { return "Bench"; }
  std::int32_t LastRecordID() const override { return 0; }
  void SetLastRecordID(std::int32_t) override {}
  std::int32_t LastAutoIncID() const override { return 0; }
  void SetLastAutoIncID(std::int32_t) override {}
  void SetSessionLastAutoInc(std::int32_t) override {}
  void GetBlobValue(const morvat::TMORVATFieldDefinition&, const std::uint8_t*,
                    morvat::TMORVATExprToken&) override {}
};
